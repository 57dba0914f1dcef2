# Raw .Call entry points, so tests reach the native checks behind the R wrappers.
native <- function(name) getNativeSymbolInfo(name, "korvane")

open_native <- function(path, samples, variants, phased = FALSE, alleles = 2L) {
  .Call(native("KRV_PGEN_Writer_Open"), path, samples, variants, phased, alleles)
}

close_native <- function(writer, finish) .Call(native("KRV_PGEN_Writer_Close"), writer, finish)

file_bytes <- function(path) readBin(path, "raw", file.size(path))

# Fixtures with random missing alleles write half-missing calls as missing on
# purpose: the warning that counts them is tested where it is the subject.
quiet_half_calls <- function(expr) {
  withCallingHandlers(expr, korvane_half_call_warning = function(w) invokeRestart("muffleWarning"))
}
