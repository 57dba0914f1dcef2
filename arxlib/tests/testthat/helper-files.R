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

# Reference 2-bit values: the low two bits of each value.
low_bits <- function(values) as.integer(values) %% 4L
