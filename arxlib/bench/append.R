# Speed of many small appends, through the native routine other packages call
# (ARX_Array_AppendData, as korvane's import does per variant) and through
# arx_append() from R. Run with arxlib installed:  Rscript arxlib/bench/append.R [pieces]
library(arxlib)

args <- commandArgs(trailingOnly = TRUE)
pieces <- if (length(args)) as.numeric(args[[1]]) else 1e6

path <- tempfile(fileext = ".arx")
file <- arx_create(path)
invisible(arx_add_node(file, "genotype/data", "bit2"))
invisible(arx_add_node(file, "genotype/@data", "uint8"))
invisible(arx_add_node(file, "r/data", "bit2"))
root <- arx_root(file)

report <- function(what, seconds, count, bytes) {
  cat(sprintf("%-44s %9.0f pieces  %7.3f s  %6.2f M pieces/s  %8.1f MB/s\n", what, count,
              seconds, count / seconds / 1e6, bytes / seconds / 1e6))
}

# 2 x 4 samples of allele bytes per piece: an odd number of 2-bit values per byte row
genotypes <- as.raw(c(0, 1, 2, 255, 1, 0, 3, 2))
t <- system.time(stopifnot(arxlib:::arx_native_append(root, "genotype/data", genotypes, pieces) == ""))[["elapsed"]]
report("native, 8 values per piece, bit2", t, pieces, pieces * length(genotypes))

t <- system.time(stopifnot(arxlib:::arx_native_append(root, "genotype/@data", as.raw(1), pieces) == ""))[["elapsed"]]
report("native, 1 value per piece, uint8", t, pieces, pieces)

wide <- as.raw(rep(c(0, 1, 2, 3), 2500))   # 10,000 values: a large sample
t <- system.time(stopifnot(arxlib:::arx_native_append(root, "genotype/data", wide, pieces / 100) == ""))[["elapsed"]]
report("native, 10,000 values per piece, bit2", t, pieces / 100, pieces / 100 * length(wide))

r_pieces <- pieces
values <- c(0L, 1L, 2L, 3L, 1L)
t <- system.time(for (i in seq_len(r_pieces)) arx_append(file, "r/data", values))[["elapsed"]]
report("arx_append() from R, 5 values per call, bit2", t, r_pieces, r_pieces * length(values))

t <- system.time(arx_close(file))[["elapsed"]]
cat(sprintf("close (final flush): %.3f s; file size %.1f MB\n", t, file.size(path) / 1e6))

file <- arx_open(path)
stopifnot(arx_length(file, "genotype/data") == pieces * length(genotypes) + pieces / 100 * length(wide),
          arx_length(file, "genotype/@data") == pieces,
          identical(arx_read(file, "genotype/data", 1, 16), rep(c(0L, 1L, 2L, 3L, 1L, 0L, 3L, 2L), 2)),
          identical(arx_read(file, "r/data", 4 * r_pieces + 1, 5), values))
arx_close(file)
unlink(path)
