# Fixtures of the genotype import: a container with the three genotype nodes, the
# native routine driven with hand-made calls, and the decoding of the planes.

genotype_nodes <- c("genotype/data" = "bit2", "genotype/@data" = "uint8", "phase/data" = "bit1")

# Runs KRV_PGEN_Geno_Import on a new container at `path`. `alleles[v]` is the allele
# count of variant v; `dosages[[v]][[k]]` holds the dosages of its allele k + 1.
# `override` replaces routine arguments by name (dosage, env, root, ...). Returns
# the environment the calls ran in; the container is closed on return.
import_native <- function(alleles, dosages = list(), samples = 0L, start = 1L,
                          count = length(alleles), path = tempfile(fileext = ".arx"),
                          read_call = quote(dosage[] <- dosages[[variant]][[allele - 1L]]),
                          nallele_call = quote({
                            visited <- c(visited, variant)
                            alleles[[variant]]
                          }),
                          variant_index = NULL, progress = NULL, verbose = FALSE,
                          nodes = genotype_nodes, override = list()) {
  file <- arxlib::arx_create(path, overwrite = TRUE)
  on.exit(arxlib::arx_close(file))
  for (node in names(nodes)) arxlib::arx_add_node(file, node, nodes[[node]])
  env <- new.env()
  env$alleles <- alleles
  env$dosages <- dosages
  env$dosage <- integer(samples)
  env$variant <- integer(1)
  env$allele <- integer(1)
  env$visited <- integer()
  # The vectors the calls write into go to .Call straight from `env`: a second
  # reference (a list of arguments, say) would make `dosage[] <-` copy.
  args <- list(read_call = read_call, nallele_call = nallele_call, dosage = quote(env$dosage),
               variant_cell = quote(env$variant), allele_cell = quote(env$allele),
               variant_index = variant_index, env = quote(env), root = arxlib::arx_root(file),
               start = start, count = count, progress_conn = progress, verbose = verbose)
  args[names(override)] <- override
  quoted <- c("read_call", "nallele_call", "root", names(override))
  args[quoted] <- lapply(args[quoted], function(value) call("quote", value))
  result <- eval(as.call(c(quote(.Call), list(native("KRV_PGEN_Geno_Import")), unname(args))))
  expect_null(result)
  invisible(env)
}

# The three genotype nodes of the container at `path`.
read_genotype_nodes <- function(path) {
  file <- arxlib::arx_open(path)
  on.exit(arxlib::arx_close(file))
  list(data = arxlib::arx_read(file, "genotype/data"),
       planes = arxlib::arx_read(file, "genotype/@data"),
       phase = arxlib::arx_read(file, "phase/data"))
}

appended_lengths <- function(path) {
  file <- arxlib::arx_open(path)
  on.exit(arxlib::arx_close(file))
  vapply(intersect(names(genotype_nodes), arxlib::arx_nodes(file)),
         function(node) as.numeric(arxlib::arx_length(file, node)), numeric(1))
}

# Allele indices from the planes: a 2 x samples x variants array, NA where a call
# is missing (3 in every plane).
decode_planes <- function(data, planes, samples) {
  calls <- array(NA_integer_, c(2L, samples, length(planes)))
  offset <- 0L
  for (v in seq_along(planes)) {
    values <- matrix(data[offset + seq_len(2L * samples * planes[v])], ncol = planes[v])
    offset <- offset + length(values)
    index <- drop(values %*% 4^(seq_len(planes[v]) - 1L))
    index[rowSums(values == 3L) == planes[v]] <- NA
    calls[, , v] <- as.integer(index)
  }
  expect_equal(offset, length(data))
  calls
}
