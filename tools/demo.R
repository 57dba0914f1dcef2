# Demo of the korvane writer: open a PGEN writer, abandon it, and show that a
# failure surfaces as one clear R error.
library(korvane)

dir <- tempfile("korvane-demo-")
dir.create(dir)
path <- file.path(dir, "demo.pgen")

writer <- pgen_writer_open(path, n_samples = 1000, n_variants = 10, max_alleles = 3)
print(writer)
cat("file created:", file.exists(path), "\n")
pgen_writer_close(writer, finish = FALSE)
cat("after abandoning, file exists:", file.exists(path), "\n")

message <- tryCatch(pgen_writer_open(file.path(dir, "no", "such", "dir.pgen"), 10, 10),
                    error = conditionMessage)
cat("error path:", message, "\n")
