library(testthat)
library(arxlib)

test_check("arxlib")
