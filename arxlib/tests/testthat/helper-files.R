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
