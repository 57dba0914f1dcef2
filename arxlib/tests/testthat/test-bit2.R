test_that("bit2 nodes pack values of any length and keep the low two bits", {
  file <- local_arx_file()
  # Pieces chosen so the node ends at every position within a byte.
  cases <- list(
    list(pieces = list(0:2), label = "3 values"),
    list(pieces = list(1L, 2L, 3L, 0L, 1L), label = "single values across a byte"),
    list(pieces = list(c(1L, 2L), 0:6, 3L), label = "2 + 7 + 1"),
    list(pieces = list(c(5L, -1L, 255L, 1024L, 7L)), label = "wide values"),
    list(pieces = list(integer(0), 1:4, integer(0)), label = "empty pieces")
  )
  for (i in seq_along(cases)) {
    path <- paste0("case", i)
    arx_add_node(file, path, "bit2")
    written <- integer(0)
    for (piece in cases[[i]]$pieces) {
      arx_append(file, path, piece)
      written <- c(written, piece)
      # a read writes the buffer out, possibly ending mid-byte; later appends continue it
      expect_identical(arx_read(file, path), low_bits(written), label = cases[[i]]$label)
    }
    expect_identical(arx_length(file, path), length(written), label = cases[[i]]$label)
  }
})

test_that("native appends continue a bit2 node that ends mid-byte", {
  file <- local_arx_file()
  arx_add_node(file, "genotype/data", "bit2")
  root <- arx_root(file)
  arx_append(file, "genotype/data", c(1L, 2L, 3L))          # ends after 3 of 4 slots
  expect_identical(arxlib:::arx_native_append(root, "genotype/data", as.raw(c(0, 1, 2, 3, 255))), "")
  arx_append(file, "genotype/data", 2L)
  expect_identical(arxlib:::arx_native_append(root, "genotype/data", as.raw(c(6, 9)), pieces = 3), "")
  expected <- c(1L, 2L, 3L, 0L, 1L, 2L, 3L, 3L, 2L, rep(c(2L, 1L), 3))
  expect_identical(arx_read(file, "genotype/data"), expected)
  expect_identical(arx_read(file, "genotype/data", start = 3, count = 5), expected[3:7])
})

test_that("a bit2 node reopened for writing continues its last byte", {
  path <- tempfile(fileext = ".arx")
  on.exit(unlink(path))
  file <- arx_create(path)
  arx_add_node(file, "g", "bit2")
  arx_append(file, "g", c(3L, 1L, 2L, 3L, 1L))                  # 5 values: second byte half full
  arx_close(file)
  file <- arx_open(path, readonly = FALSE)
  arxlib:::arx_native_append(arx_root(file), "g", as.raw(c(2, 0, 3)))
  arx_close(file)
  file <- arx_open(path)
  on.exit(arx_close(file), add = TRUE)
  expect_identical(arx_read(file, "g"), c(3L, 1L, 2L, 3L, 1L, 2L, 0L, 3L))
})

test_that("bit2 data larger than the append buffer survives its flushes", {
  file <- local_arx_file()
  arx_add_node(file, "big", "bit2")
  arx_append(file, "big", 1L)   # shift every later byte boundary by one value
  piece <- as.raw(seq_len(1e6 + 1) %% 256)
  expect_identical(arxlib:::arx_native_append(arx_root(file), "big", piece, pieces = 17), "")
  total <- 1 + 17 * length(piece)
  expect_identical(arx_length(file, "big"), as.integer(total))
  expected_at <- function(position) {    # 1-based positions
    c(1L, low_bits(as.integer(piece)))[ifelse(position == 1, 1, (position - 2) %% length(piece) + 2)]
  }
  for (start in c(1, 4 * 2^20 * 4 - 3, 16777215, total - 9)) {
    got <- arx_read(file, "big", start = start, count = 10)
    expect_identical(got, expected_at(start + 0:9), label = paste("slice at", start))
  }
  expect_identical(sum(arx_read(file, "big")), sum(expected_at(seq_len(total))))
})
