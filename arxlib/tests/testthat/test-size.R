# Nodes are stored compressed, in chunks sized to their expected length.

closed_size <- function(fill) {
  path <- tempfile(fileext = ".arx")
  on.exit(unlink(path))
  file <- arx_create(path)
  fill(file)
  arx_close(file)
  file.size(path)
}

test_that("repetitive values compress, and small nodes make a small file", {
  cases <- list(
    list(label = "4 million zero flags and values", limit = 40e3, fill = function(file) {
      arx_add_node(file, "phase/data", "bit1")
      arx_add_node(file, "genotype/data", "bit2")
      arx_append(file, "phase/data", integer(4e6))
      arx_append(file, "genotype/data", rep(c(0L, 1L), 2e6))
    }),
    list(label = "ten small nodes of expected length", limit = 16e3, fill = function(file) {
      for (type in c("bit1", "bit2", "uint8", "int32", "string")) {
        for (k in 1:2) {
          path <- paste0(type, k)
          arx_add_node(file, path, type, length = 8)
          arx_append(file, path, if (type == "string") letters[1:8] else 1:8)
        }
      }
    }))
  for (case in cases)
    expect_lt(closed_size(case$fill), case$limit, label = case$label)
})

test_that("chunks that hardly deflate are stored as they are, and later ones deflate again", {
  # 70 chunks of 256 KiB: 10 of random bytes, which deflate cannot shrink, then zeros.
  set.seed(3)
  noise <- as.raw(sample(0:255, 10 * 2^18, replace = TRUE))
  values <- c(noise, raw(60 * 2^18))
  path <- tempfile(fileext = ".arx")
  on.exit(unlink(path), add = TRUE)
  file <- arx_create(path)
  arx_add_node(file, "g", "uint8")
  for (piece in split(values, rep(1:70, each = 2^18))) arxlib:::arx_native_append(arx_root(file), "g", piece)
  expect_identical(as.raw(arx_read(file, "g")), values)
  arx_close(file)
  # The random part takes its own size; of the zeros after it, only the 8 chunks
  # stored as they are after the last noise chunk tried take room, however far the
  # appends run ahead of the workers.
  expect_lt(file.size(path), length(noise) + 9 * 2^18)
  expect_identical(stored_bytes(path, "g"), values)  # HDF5 itself reads them too
  file <- arx_open(path)
  expect_identical(as.raw(arx_read(file, "g")), values)
  arx_close(file)
})

test_that("sparse planes and runs are stored small, and HDF5 itself reads them", {
  # Mostly zeros with scattered values (rare variants' 2-bit planes), long runs of
  # one value, and short runs of 1 to 100 bytes: each comes back byte for byte from
  # our reader and from h5dump, and the sparse bytes take under a tenth of their size.
  set.seed(5)
  sparse <- as.raw(ifelse(runif(8 * 2^18) < 0.04, sample(1:255, 8 * 2^18, TRUE), 0L))
  runs <- as.raw(rep(rep(c(0x55, 0xff, 0), 100), rep(1:300, each = 3)[1:300]))
  cases <- list(sparse = sparse, runs = rep(runs, 20), one_value = as.raw(rep(0x55, 2^19 + 7)))
  for (name in names(cases)) {
    path <- tempfile(fileext = ".arx")
    file <- arx_create(path)
    arx_add_node(file, "g", "uint8")
    arx_append(file, "g", as.integer(cases[[name]]))
    arx_close(file)
    expect_identical(stored_bytes(path, "g"), cases[[name]], label = name)
    reopened <- arx_open(path)
    expect_identical(as.raw(arx_read(reopened, "g")), cases[[name]], label = name)
    arx_close(reopened)
    if (name == "sparse") expect_lt(file.size(path), length(sparse) / 10)
    unlink(path)
  }
})

test_that("a node holds more than its expected length, and the length is checked", {
  file <- local_arx_file()
  values <- list(bit2 = sample(0:3, 70000, TRUE), int32 = 1:70000,
                 string = as.character(1:20000))
  for (type in names(values)) {
    arx_add_node(file, type, type, length = 10)
    arx_append(file, type, values[[type]])
  }
  arx_close(file)
  reopened <- arx_open(file$path)
  on.exit(arx_close(reopened))
  for (type in names(values))
    expect_identical(arx_read(reopened, type), values[[type]], label = type)
  open <- local_arx_file()
  for (bad in list(-1, 2.5, Inf))
    expect_error(arx_add_node(open, "x", "bit2", length = bad),
                 "length must be NA or a whole number of at least 0", fixed = TRUE)
  for (bad in list("8", c(1, 2)))
    expect_error(arx_add_node(open, "x", "bit2", length = bad), "length must be a single number")
  expect_identical(arx_nodes(open), character(0))
})

test_that("nodes written over many flushes, mid-byte and mid-chunk, read back whole", {
  set.seed(9)
  path <- tempfile(fileext = ".arx")
  on.exit(unlink(path))
  file <- arx_create(path)
  values <- list(bit1 = sample(0:1, 5e7, TRUE), bit2 = sample(0:3, 2.5e7, TRUE),
                 uint8 = sample(0:255, 9e6, TRUE))
  for (type in names(values)) {
    arx_add_node(file, type, type, length = if (type == "uint8") NA else 1e6)
    # odd pieces: every flush of the 4 MiB buffer ends inside a byte and a chunk
    ends <- unique(c(seq(0, length(values[[type]]), by = 999983), length(values[[type]])))
    for (k in seq_len(length(ends) - 1L))
      arx_append(file, type, values[[type]][(ends[k] + 1):ends[k + 1]])
  }
  arx_close(file)
  reopened <- arx_open(path, readonly = FALSE)
  arx_append(reopened, "bit2", 1:3)   # continues the last byte through HDF5's own writes
  arx_close(reopened)
  reopened <- arx_open(path)
  on.exit(arx_close(reopened), add = TRUE)
  for (type in names(values))
    expect_identical(arx_read(reopened, type, count = length(values[[type]])), values[[type]],
                     label = type)
  expect_identical(arx_read(reopened, "bit2", start = 2.5e7 + 1), 1:3)
})

test_that("appends read back whole when reads and other nodes come between them", {
  # Values follow from their positions, so any slice can be checked on its own.
  value_at <- function(position, bits) as.integer((position * 7 + position %/% 1000) %% 2^bits)
  nodes <- list(uint8 = 8, bit2 = 2)
  path <- tempfile(fileext = ".arx")
  on.exit(unlink(path))
  file <- arx_create(path)
  for (node in names(nodes)) arx_add_node(file, node, node)
  written <- c(uint8 = 0, bit2 = 0)
  piece <- c(uint8 = 1999993, bit2 = 4999999)   # several 4 MiB buffers, never on a chunk edge
  for (round in 1:9) {
    for (node in names(nodes)) {
      positions <- written[[node]] + seq_len(piece[[node]])
      arx_append(file, node, value_at(positions, nodes[[node]]))
      written[[node]] <- written[[node]] + piece[[node]]
    }
    # A read writes out everything queued; later appends then go on mid-chunk.
    if (round %in% c(3, 7))
      for (node in names(nodes)) {
        start <- written[[node]] - 10
        expect_identical(arx_read(file, node, start = start, count = 11),
                         value_at(start + 0:10, nodes[[node]]), label = paste(node, round))
      }
  }
  arx_close(file)
  reopened <- arx_open(path)
  on.exit(arx_close(reopened), add = TRUE)
  for (node in names(nodes)) {
    expect_identical(arx_length(reopened, node), as.integer(written[[node]]))
    for (start in c(1, floor(seq(1, written[[node]], length.out = 40)[-1]) - 5))
      expect_identical(arx_read(reopened, node, start = start, count = 6),
                       value_at(start + 0:5, nodes[[node]]), label = paste(node, start))
  }
  expect_identical(stored_bytes(path, "uint8"),
                   as.raw(value_at(seq_len(written[["uint8"]]), 8)))
})

test_that("what close writes out in whole padded chunks reads back, in HDF5's own reading too", {
  # At close a node's buffered values go out as whole chunks, the last padded with
  # zeros; int32 values and string record ends byte-shuffled as HDF5 stores them.
  path <- tempfile(fileext = ".arx")
  on.exit(unlink(path))
  file <- arx_create(path)
  # (past_flush fills the 4 MiB buffer once: its first values go through HDF5)
  ints <- list(one = 1:10, whole_chunk = seq_len(16384L) * 3L, chunks = (-20000L):20001L,
               past_flush = rev(seq_len(1100000L)))
  for (name in names(ints)) {
    arx_add_node(file, name, "int32")
    arx_append(file, name, ints[[name]])
  }
  ids <- sprintf("rs%d", seq_len(30000))
  ids[c(5, 29999)] <- NA
  arx_add_node(file, "ids", "string")
  arx_append(file, "ids", ids)
  # A read writes out what is buffered first: the values after it start inside a
  # chunk and go through HDF5's own writes.
  arx_add_node(file, "after_read", "int32")
  arx_append(file, "after_read", 1:100)
  expect_identical(arx_read(file, "after_read", start = 100, count = 1), 100L)
  arx_append(file, "after_read", 101:70000)
  planes <- rep(c(0:3, 1L), length.out = 4 * 262144 + 3)  # a whole chunk and an open byte
  arx_add_node(file, "planes", "bit2")
  arx_append(file, "planes", planes)
  arx_close(file)

  reopened <- arx_open(path)
  on.exit(arx_close(reopened), add = TRUE)
  for (name in names(ints)) expect_identical(arx_read(reopened, name), ints[[name]], label = name)
  expect_identical(arx_read(reopened, "ids"), ids)
  expect_identical(arx_read(reopened, "after_read"), 1:70000)
  expect_identical(arx_read(reopened, "planes"), planes)
  stored_ints <- function(node, size)
    readBin(stored_bytes(path, node), "integer", n = 1e6, size = size, endian = "little")
  expect_identical(stored_ints("chunks", 4), ints$chunks)
  expect_identical(stored_ints("ids#ends", 8),
                   as.integer(cumsum(ifelse(is.na(ids), 1, 1 + nchar(ids)))))
  expect_identical(stored_bytes(path, "planes"), packed_bytes(planes, 2))
})

test_that("a read-only file reads any slice in any order, across chunk edges", {
  # Read-only nodes are read a chunk at a time, ahead of the reader: forwards,
  # backwards, jumps and repeats must all see the stored values.
  set.seed(11)
  values <- list(bit2 = sample(0:3, 3e6, TRUE), uint8 = sample(0:255, 2e6, TRUE),
                 bit1 = sample(0:1, 9e6, TRUE))
  path <- tempfile(fileext = ".arx")
  on.exit(unlink(path))
  file <- arx_create(path)
  for (node in names(values)) {
    arx_add_node(file, node, node)
    arx_append(file, node, values[[node]])
  }
  arx_close(file)
  file <- arx_open(path)
  on.exit(arx_close(file), add = TRUE)
  for (node in names(values)) {
    n <- length(values[[node]])
    starts <- c(seq(1, n - 70000, by = 65536), rev(seq(1, n - 70000, by = 300007)),
                sample(n - 70000, 20), 1, 1, n - 69999)
    for (start in starts)
      expect_identical(arx_read(file, node, start = start, count = 70000),
                       values[[node]][start + 0:69999], label = paste(node, start))
    expect_identical(arx_read(file, node), values[[node]], label = node)
  }
})

test_that("a forked child reads on where its parent was reading", {
  # R's parallel package forks: the child has none of the parent's worker
  # threads, and chunks they were still inflating at the fork are done again.
  set.seed(12)
  values <- sample(0:3, 6e6, TRUE)
  path <- tempfile(fileext = ".arx")
  on.exit(unlink(path))
  file <- arx_create(path)
  arx_add_node(file, "g", "bit2")
  arx_append(file, "g", values)
  arx_close(file)
  file <- arx_open(path)
  on.exit(arx_close(file), add = TRUE)
  expect_identical(arx_read(file, "g", count = 1e6), values[1:1e6])
  child <- parallel::mcparallel(arx_read(file, "g", start = 1e6 + 1, count = 4e6))
  got <- parallel::mccollect(child, wait = FALSE, timeout = 60)
  if (is.null(got)) tools::pskill(child$pid, tools::SIGKILL)
  expect_identical(got[[1]], values[1e6 + seq_len(4e6)])
  expect_identical(arx_read(file, "g"), values)
})
