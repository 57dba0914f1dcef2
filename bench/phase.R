# Import and export of a phased fileset against the same calls without phase,
# and read_container() against read_pgen(): prints seconds and container sizes.
#   Rscript bench/phase.R [samples] [variants]
suppressPackageStartupMessages(library(korvane))
args <- as.integer(commandArgs(trailingOnly = TRUE))
n <- if (length(args) >= 1L) args[1L] else 2000L
m <- if (length(args) >= 2L) args[2L] else 20000L
dir <- tempfile("bench-phase-")
dir.create(dir)
set.seed(1)
frequency <- rbeta(m, 0.4, 2)
genotype <- array(0L, c(2L, n, m))
for (v in seq_len(m)) genotype[, , v] <- as.integer(runif(2L * n) < frequency[v])
variants <- data.frame(chrom = "1", pos = seq_len(m), id = paste0("v", seq_len(m)), ref = "A",
                       alt = "C")
phase <- matrix(TRUE, n, m)
write_pgen(file.path(dir, "phased"), genotype, variants, phase = phase, progress = FALSE)
write_pgen(file.path(dir, "plain"), genotype, variants, progress = FALSE)
rm(genotype, phase)
invisible(gc())
seconds <- function(expr) system.time(expr)[["elapsed"]]
cat(sprintf("%d samples x %d variants\n", n, m))
for (set in c("plain", "phased")) {
  prefix <- file.path(dir, set)
  container <- paste0(prefix, ".arx")
  t_import <- seconds(suppressWarnings(pgen_import(prefix, container, verbose = FALSE)))
  t_export <- seconds(pgen_export(container, paste0(prefix, "-back"), progress = FALSE))
  t_container <- seconds(read_container(container))
  t_pgen <- seconds(read_pgen(prefix))
  cat(sprintf("%-7s import %6.2f s  export %6.2f s  read_container %6.2f s  read_pgen %6.2f s  container %s bytes, .pgen %s bytes\n",
              set, t_import, t_export, t_container, t_pgen,
              format(file.size(container), big.mark = ","),
              format(file.size(paste0(prefix, ".pgen")), big.mark = ",")))
}
unlink(dir, recursive = TRUE)
