# A fresh container file, closed and removed when the calling test ends.
local_arx_file <- function(env = parent.frame()) {
  path <- tempfile(fileext = ".arx")
  file <- arx_create(path)
  withr::defer({
    arx_close(file)
    unlink(path)
  }, envir = env)
  file
}

# Reference packed values: the low `bits` bits of each value.
low_bits <- function(values, bits = 2L) as.integer(values) %% bitwShiftL(1L, bits)

# Reference storage of a packed node: the values' low bits, each value's lowest
# bit first, in bytes filled from their least significant bit; zero padding.
packed_bytes <- function(values, bits) {
  values <- low_bits(values, bits)
  stream <- as.vector(do.call(rbind, lapply(seq_len(bits) - 1L, function(k) bitwAnd(bitwShiftR(values, k), 1L))))
  packBits(as.integer(c(stream, integer(-length(stream) %% 8L))), "raw")
}

# The bytes stored for a node of the (closed) container file at `path`, as HDF5
# itself reads them.
stored_bytes <- function(path, node) {
  h5dump <- Sys.which("h5dump")
  if (!nzchar(h5dump)) stop("h5dump is not installed (Debian: hdf5-tools)")
  out <- tempfile()
  on.exit(unlink(out))
  status <- system2(h5dump, c("-d", paste0("/", node), "-b", "LE", "-o", out, path), stdout = FALSE)
  if (status != 0L) stop("h5dump failed on ", path)
  if (!file.exists(out)) return(raw(0))  # an empty node
  readBin(out, "raw", file.size(out))
}

# Runs `code` (a string of R code) in a child R process whose `dir` lies on a
# nearly full file system: a 1 MiB tmpfs in a private mount namespace where
# unshare allows one, else a 1 MiB limit on file sizes. `dir` is defined in the
# child; the value of `code` comes back as `value`, with the child's exit status
# (a crash at exit shows there). Needs no root: unshare -r maps the caller to root.
run_on_full_disk <- function(code) {
  script <- tempfile(fileext = ".R")
  result <- tempfile(fileext = ".rds")
  dir <- tempfile("full")
  dir.create(dir)
  on.exit(unlink(c(script, result, dir), recursive = TRUE))
  writeLines(c(sprintf("dir <- %s", deparse(dir)),
               sprintf("saveRDS(local({%s}), %s)", code, deparse(result))), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  namespaces <- system2("unshare", c("-rm", "true"), stdout = FALSE, stderr = FALSE) == 0L
  shell <- if (namespaces) {
    sprintf("mount -t tmpfs -o size=1m tmpfs %s && exec %s %s", shQuote(dir), shQuote(rscript),
            shQuote(script))
  } else {
    sprintf("trap '' XFSZ; ulimit -f 1024; exec %s %s", shQuote(rscript), shQuote(script))
  }
  args <- if (namespaces) c("-rm", "sh", "-c", shQuote(shell)) else c("-c", shQuote(shell))
  output <- suppressWarnings(system2(if (namespaces) "unshare" else "sh", args, stdout = TRUE,
                                     stderr = TRUE))
  status <- attr(output, "status")
  list(status = if (is.null(status)) 0L else status, output = output,
       value = if (file.exists(result)) readRDS(result))
}
