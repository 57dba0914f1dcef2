# Packed nodes: bit1 (eight values per byte) and bit2 (four values per byte).
packed_types <- c(bit1 = 1L, bit2 = 2L)

test_that("packed nodes pack values of any length and keep the low bits", {
  file <- local_arx_file()
  # Pieces chosen so the node ends at every position within a byte.
  cases <- list(
    list(pieces = list(0:2), label = "3 values"),
    list(pieces = as.list(c(1L, 2L, 3L, 0L, 1L, 2L, 3L, 0L, 1L)), label = "single values across a byte"),
    list(pieces = list(c(1L, 2L), 0:6, 3L), label = "2 + 7 + 1"),
    list(pieces = list(c(5L, -1L, 255L, 1024L, 7L)), label = "wide values"),
    list(pieces = list(integer(0), 1:4, integer(0)), label = "empty pieces")
  )
  for (type in names(packed_types)) {
    bits <- packed_types[[type]]
    for (i in seq_along(cases)) {
      path <- paste0(type, "/case", i)
      label <- paste(type, cases[[i]]$label)
      arx_add_node(file, path, type)
      written <- integer(0)
      for (piece in cases[[i]]$pieces) {
        arx_append(file, path, piece)
        written <- c(written, piece)
        # a read writes the buffer out, possibly ending mid-byte; later appends continue it
        expect_identical(arx_read(file, path), low_bits(written, bits), label = label)
      }
      expect_identical(arx_length(file, path), length(written), label = label)
      expect_identical(arx_type(file, path), type)
    }
  }
})

test_that("native appends continue a packed node that ends mid-byte", {
  expected <- list(bit1 = c(1L, 0L, 1L, 0L, 1L, 0L, 1L, 1L, 0L, rep(c(0L, 1L), 3)),
                   bit2 = c(1L, 2L, 3L, 0L, 1L, 2L, 3L, 3L, 2L, rep(c(2L, 1L), 3)))
  for (type in names(packed_types)) {
    file <- local_arx_file()
    arx_add_node(file, "genotype/data", type)
    root <- arx_root(file)
    arx_append(file, "genotype/data", c(1L, 2L, 3L))          # ends after 3 slots
    expect_identical(arxlib:::arx_native_append(root, "genotype/data", as.raw(c(0, 1, 2, 3, 255))), "")
    arx_append(file, "genotype/data", 2L)
    expect_identical(arxlib:::arx_native_append(root, "genotype/data", as.raw(c(6, 9)), pieces = 3), "")
    expect_identical(arx_read(file, "genotype/data"), expected[[type]], label = type)
    expect_identical(arx_read(file, "genotype/data", start = 3, count = 5), expected[[type]][3:7],
                     label = type)
  }
})

test_that("a packed node reopened for writing continues its last byte", {
  cases <- list(
    list(type = "bit1", first = c(3L, 1L, 2L, 3L, 1L, 0L), more = c(2, 0, 3, 1, 1),
         expected = c(1L, 1L, 0L, 1L, 1L, 0L, 0L, 0L, 1L, 1L, 1L)),   # 6 values: 2 bits free
    list(type = "bit2", first = c(3L, 1L, 2L, 3L, 1L), more = c(2, 0, 3),
         expected = c(3L, 1L, 2L, 3L, 1L, 2L, 0L, 3L)))               # 5 values: second byte half full
  for (case in cases) {
    path <- tempfile(fileext = ".arx")
    file <- arx_create(path)
    arx_add_node(file, "g", case$type)
    arx_append(file, "g", case$first)
    arx_close(file)
    file <- arx_open(path, readonly = FALSE)
    arxlib:::arx_native_append(arx_root(file), "g", as.raw(case$more))
    arx_close(file)
    file <- arx_open(path)
    expect_identical(arx_read(file, "g"), case$expected, label = case$type)
    arx_close(file)
    expect_identical(stored_bytes(path, "g"), packed_bytes(case$expected, packed_types[[case$type]]),
                     label = case$type)
    unlink(path)
  }
})

test_that("packed data larger than the append buffer survives its flushes", {
  piece <- as.raw(seq_len(1e6 + 1) %% 256)
  for (type in names(packed_types)) {
    bits <- packed_types[[type]]
    file <- local_arx_file()
    arx_add_node(file, "big", type)
    arx_append(file, "big", 1L)   # shift every later byte boundary by one value
    # The buffer holds 4 MiB of packed bytes: go past it.
    pieces <- 17 * 2 / bits
    expect_identical(arxlib:::arx_native_append(arx_root(file), "big", piece, pieces = pieces), "")
    total <- 1 + pieces * length(piece)
    expect_identical(arx_length(file, "big"), as.integer(total))
    expected_at <- function(position) {    # 1-based positions
      c(1L, low_bits(piece, bits))[ifelse(position == 1, 1, (position - 2) %% length(piece) + 2)]
    }
    first_flush <- 4 * 2^20 * 8 / bits
    for (start in c(1, first_flush - 3, first_flush - 1, total - 9)) {
      got <- arx_read(file, "big", start = start, count = 10)
      expect_identical(got, expected_at(start + 0:9), label = paste(type, "slice at", start))
    }
    expect_identical(sum(arx_read(file, "big")), 1L + as.integer(pieces) * sum(low_bits(piece, bits)),
                     label = type)
  }
})

test_that("packed storage matches a bit-by-bit reference at every offset within a byte", {
  set.seed(7)
  # Lengths around the eight-value groups the packing works in, and a long run.
  lengths <- c(1, 3, 4, 7, 8, 9, 15, 16, 17, 31, 33, 1001)
  for (type in names(packed_types)) {
    bits <- packed_types[[type]]
    for (lead in 0:7) {
      path <- tempfile(fileext = ".arx")
      file <- arx_create(path)
      arx_add_node(file, "g", type)
      written <- sample(0:300, lead, replace = TRUE)
      arx_append(file, "g", written)                       # through the integer path
      for (n in lengths) {
        bytes <- as.raw(sample(0:255, n, replace = TRUE))
        arxlib:::arx_native_append(arx_root(file), "g", bytes)
        ints <- sample(-5:300, n %% 5, replace = TRUE)
        arx_append(file, "g", ints)
        written <- c(written, as.integer(bytes), ints)
      }
      expect_identical(arx_read(file, "g"), low_bits(written, bits), label = paste(type, lead))
      arx_close(file)
      expect_identical(stored_bytes(path, "g"), packed_bytes(written, bits), label = paste(type, lead))
      unlink(path)
    }
  }
})

test_that("arxlib standing for a library without its extensions reads no packed values", {
  path <- tempfile(fileext = ".arx")
  on.exit(unlink(path))
  file <- arx_create(path)
  arx_add_node(file, "g", "bit2")
  arx_append(file, "g", 0:3)
  arx_close(file)
  code <- sprintf(paste(
    "f <- arxlib::arx_open(%s); root <- arxlib:::new_arx_node(f, '')",
    "cat(class(arxlib:::arx_native_read(root, 'g', 1, 4, 6L)), '\\n')",
    "cat(arxlib:::arx_native_read(root, 'g', 1, 4, 1L), '\\n')", sep = "; "), deparse(path))
  run <- function(without)
    withr::with_envvar(c(ARXLIB_WITHOUT_EXTENSIONS = without),
                       system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)),
                               stdout = TRUE, stderr = TRUE))
  expect_identical(trimws(run("1")),
                   c("raw", "element type code 1 is not supported (only 6, unsigned 8-bit)"))
  expect_identical(trimws(run("")), c("raw", "e4 00 00 00"))  # 4 values in one byte
})
