# Publishing files written under temporary names: a fileset replaced as a unit
# whatever moment a kill or a failed rename hits, exactly one of two writers of a
# new prefix succeeding, a block writer that never destroys what stands at its
# path, and dead runs' leftovers removed. Kills and failures are forced at each
# rename of a child R process with strace.

publish_sets <- function() {
  variants <- function(ids) data.frame(chrom = "1", pos = c(100, 200), id = ids, ref = "A",
                                       alt = "C")
  # The same shape, so that a mix of the two would read as a valid fileset.
  list(old = list(genotype = array(c(0L, 0L, 0L, 1L, 1L, 1L, 0L, 1L, 0L, 0L, 1L, 1L), c(2, 3, 2)),
                  variants = variants(c("o1", "o2")), samples = c("a", "b", "c")),
       new = list(genotype = array(c(1L, 1L, 0L, 0L, NA, NA, 1L, 1L, 0L, 1L, 0L, 0L), c(2, 3, 2)),
                  variants = variants(c("n1", "n2")), samples = c("d", "e", "f")))
}

fileset_files <- function(prefix) paste0(prefix, c(".pgen", ".pvar", ".psam"))

# The bytes of the three files, NULL for a missing one.
fileset_state <- function(prefix) {
  lapply(fileset_files(prefix), function(p) if (file.exists(p)) readBin(p, "raw", file.size(p)))
}

# The files of `set` at `prefix` in a directory of their own, and their bytes.
reference_state <- function(set) {
  prefix <- file.path(tempfile("ref-"), "x")
  dir.create(dirname(prefix))
  write_pgen(prefix, set$genotype, set$variants, set$samples, progress = FALSE)
  fileset_state(prefix)
}

plink2_validates <- function(prefix) {
  out <- tempfile("validate-")
  status <- suppressWarnings(system2(plink2_binary(), c("--pfile", prefix, "--validate",
                                                        "--threads", "1", "--out", out),
                                     stdout = FALSE, stderr = FALSE))
  status == 0L
}

strace_binary <- function() {
  path <- Sys.which("strace")
  if (!nzchar(path)) stop("strace is not on the PATH; the kill and failure tests need it.")
  path
}

renames <- "rename,renameat,renameat2,link,linkat"

# Runs `code` (R code) in a child Rscript under strace with the given -e options
# (each "inject=..." or "trace=..."); `set` is defined in the child. Returns the
# exit status and the value of `code` (NULL when the child was killed).
run_traced <- function(code, options, set = NULL, wait = TRUE) {
  script <- tempfile(fileext = ".R")
  data <- tempfile(fileext = ".rds")
  result <- tempfile(fileext = ".rds")
  saveRDS(set, data)
  writeLines(c("suppressMessages(library(korvane))", sprintf("set <- readRDS(%s)", deparse(data)),
               sprintf("saveRDS(local({%s}), %s)", code, deparse(result)),
               # Made once the result is whole: a reader that waits for the
               # result file alone may read it half written.
               sprintf("file.create(%s)", deparse(paste0(result, ".done")))), script)
  args <- c("-f", "-qq", "-o", "/dev/null", as.vector(rbind("-e", options)),
            file.path(R.home("bin"), "Rscript"), script)
  env <- sprintf("R_LIBS=%s", paste(.libPaths(), collapse = ":"))
  if (!wait) {
    system2(strace_binary(), args, env = env, wait = FALSE, stdout = FALSE, stderr = FALSE)
    return(result)
  }
  status <- system2(strace_binary(), args, env = env, stdout = FALSE, stderr = FALSE)
  list(status = status, value = if (file.exists(result)) readRDS(result))
}

write_code <- function(prefix, overwrite) {
  sprintf(paste("tryCatch({write_pgen(%s, set$genotype, set$variants, set$samples,",
                "progress = FALSE, overwrite = %s); 'written'},",
                "error = function(e) list(class = class(e), message = conditionMessage(e),",
                "reason = e$reason))"), deparse(prefix), overwrite)
}

test_that("a kill at any rename leaves the old fileset, the new one, or a state without a .pgen that the next call rolls back", {
  sets <- publish_sets()
  old <- reference_state(sets$old)
  new <- reference_state(sets$new)
  # Six renames: three old files aside, three new ones in; then the commit (the
  # journal emptied, a ftruncate) and the deletion of the old files.
  kills <- c(sprintf("inject=%s:signal=SIGKILL:when=%d", renames, 1:6),
             "inject=ftruncate:signal=SIGKILL:when=2", "inject=unlink:signal=SIGKILL:when=1")
  for (kill in kills) {
    dir <- tempfile("kill-")
    dir.create(dir)
    prefix <- file.path(dir, "x")
    write_pgen(prefix, sets$old$genotype, sets$old$variants, sets$old$samples, progress = FALSE)
    run <- run_traced(write_code(prefix, TRUE), kill, sets$new)
    expect_null(run$value, info = kill)  # killed before it could report
    state <- fileset_state(prefix)
    whole <- identical(state, old) || identical(state, new)
    if (!whole) {
      expect_null(state[[1L]], info = kill)
      expect_true(file.exists(file.path(dir, ".x.korvane-journal")), info = kill)
    }
    # Whatever PLINK 2 takes for a fileset is one of the two, never a mix.
    if (plink2_validates(prefix)) expect_true(whole, info = kill)
    # The next call on the prefix, a read, rolls back what was cut short.
    got <- read_pgen(prefix)
    state <- fileset_state(prefix)
    expect_true(identical(state, old) || identical(state, new), info = kill)
    expect_identical(got$samples$IID, if (identical(state, old)) c("a", "b", "c") else c("d", "e", "f"),
                     info = kill)
    expect_false(file.exists(file.path(dir, ".x.korvane-journal")), info = kill)
    # The next write removes the dead run's temporary files.
    write_pgen(prefix, sets$new$genotype, sets$new$variants, sets$new$samples, progress = FALSE,
               overwrite = TRUE)
    expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE),
                     c("x.pgen", "x.psam", "x.pvar"), info = kill)
  }
  # Every call on the prefix repairs it first: an import from it, a block writer of its .pgen.
  next_calls <- list(
    import = function(prefix) pgen_import(prefix, tempfile(fileext = ".arx"), verbose = FALSE),
    writer = function(prefix) pgen_writer_close(pgen_writer_open(paste0(prefix, ".pgen"), 3, 2,
                                                                 overwrite = TRUE),
                                                finish = FALSE))
  for (name in names(next_calls)) {
    dir <- tempfile("kill-")
    dir.create(dir)
    prefix <- file.path(dir, "x")
    write_pgen(prefix, sets$old$genotype, sets$old$variants, sets$old$samples, progress = FALSE)
    run_traced(write_code(prefix, TRUE), sprintf("inject=%s:signal=SIGKILL:when=5", renames),
               sets$new)
    expect_null(fileset_state(prefix)[[1L]], info = name)
    next_calls[[name]](prefix)
    expect_identical(fileset_state(prefix), old, info = name)
  }
})

test_that("a failed rename rolls back to the old fileset and says why, as a file-system error", {
  sets <- publish_sets()
  old <- reference_state(sets$old)
  for (n in 1:6) {
    dir <- tempfile("exdev-")
    dir.create(dir)
    prefix <- file.path(dir, "x")
    write_pgen(prefix, sets$old$genotype, sets$old$variants, sets$old$samples, progress = FALSE)
    run <- run_traced(write_code(prefix, TRUE),
                      sprintf("inject=%s:error=EXDEV:when=%d", renames, n), sets$new)
    expect_identical(run$value$class,
                     c("korvane_file_system_error", "korvane_error", "error", "condition"),
                     info = n)
    expect_identical(run$value$reason, "Invalid cross-device link", info = n)
    expect_match(run$value$message, "^Fail to rename '.*' to '.*'\\. \\(Invalid cross-device link\\)$",
                 info = n)
    expect_identical(fileset_state(prefix), old, info = n)
    expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE),
                     c("x.pgen", "x.psam", "x.pvar"), info = n)
  }  # A directory where a file of the fileset should go is not replaced.
  dir <- tempfile("isdir-")
  dir.create(dir)
  prefix <- file.path(dir, "x")
  write_pgen(prefix, sets$old$genotype, sets$old$variants, sets$old$samples, progress = FALSE)
  unlink(paste0(prefix, ".pvar"))
  dir.create(paste0(prefix, ".pvar"))
  before <- lapply(fileset_files(prefix)[-2], file_bytes)
  err <- expect_error(write_pgen(prefix, sets$new$genotype, sets$new$variants, sets$new$samples,
                                 progress = FALSE, overwrite = TRUE),
                      sprintf("Fail to replace '%s.pvar'. (Is a directory)", normalizePath(prefix, mustWork = FALSE)),
                      fixed = TRUE)
  expect_s3_class(err, "korvane_file_system_error")
  expect_identical(err$reason, "Is a directory")
  expect_identical(lapply(fileset_files(prefix)[-2], file_bytes), before)
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), c("x.pgen", "x.psam", "x.pvar"))
})

test_that("every file and the directory are synced before the renames that publish them", {
  sets <- publish_sets()
  dir <- tempfile("sync-")
  dir.create(dir)
  prefix <- file.path(dir, "x")
  log <- tempfile()
  script <- tempfile(fileext = ".R")
  saveRDS(sets$new, data <- tempfile(fileext = ".rds"))
  writeLines(c("suppressMessages(library(korvane))", sprintf("set <- readRDS(%s)", deparse(data)),
               sprintf(paste("write_pgen(%s, set$genotype, set$variants, set$samples,",
                             "progress = FALSE)"), deparse(prefix))), script)
  system2(strace_binary(), c("-f", "-qq", "-y", "-o", log, "-e",
                             paste0("trace=fsync,", renames), file.path(R.home("bin"), "Rscript"),
                             script), env = sprintf("R_LIBS=%s", paste(.libPaths(), collapse = ":")))
  calls <- grep(dir, readLines(log), value = TRUE, fixed = TRUE)
  first_publish <- grep("^([0-9]+ +)?(rename|renameat2?|link|linkat)\\(", calls)[1L]
  expect_false(is.na(first_publish))
  synced <- sub("^.*fsync\\([0-9]+<([^>]*)>.*$", "\\1",
                grep("fsync(", calls[seq_len(first_publish - 1L)], value = TRUE, fixed = TRUE))
  parts <- unique(sub("^.*\"([^\"]*\\.part)\".*$", "\\1", grep("\\.part\"", calls, value = TRUE)))
  expect_length(parts, 3L)
  expect_true(all(parts %in% synced))
  expect_true(normalizePath(dir) %in% synced)
  expect_identical(fileset_state(prefix), reference_state(sets$new))
})

test_that("of two writers of a new prefix without overwrite, exactly one succeeds", {
  sets <- publish_sets()
  # The first writer stops 3 s at its first rename, after its own check that the
  # prefix is free; the second starts meanwhile and gets there first.
  for (fallback in c(FALSE, TRUE)) {
    dir <- tempfile("race-")
    dir.create(dir)
    prefix <- file.path(dir, "x")
    # Without renameat2 (an older kernel or another file system), a hard link.
    no_renameat2 <- if (fallback) "inject=renameat2:error=ENOSYS"
    # strace keeps one injection per system call: the delay leaves out renameat2 there.
    delayed <- if (fallback) sub("renameat2,", "", renames, fixed = TRUE) else renames
    slow <- run_traced(write_code(prefix, FALSE),
                       c(no_renameat2, sprintf("inject=%s:delay_enter=3000000:when=1", delayed)),
                       sets$old, wait = FALSE)
    Sys.sleep(1.5)
    fast <- run_traced(write_code(prefix, FALSE), c(no_renameat2, "trace=none"), sets$new)$value
    for (i in 1:600) if (!file.exists(paste0(slow, ".done"))) Sys.sleep(0.1)  # up to a minute
    slow <- readRDS(slow)
    outcomes <- list(slow, fast)
    won <- vapply(outcomes, identical, NA, "written")
    expect_equal(sum(won), 1L, info = fallback)
    lost <- outcomes[!won][[1L]]
    expect_identical(lost$class[1:2], c("korvane_file_exists_error", "korvane_error"),
                     info = fallback)
    expect_match(lost$message, "exists; use overwrite = TRUE", fixed = TRUE)
    winner <- if (won[1L]) sets$old else sets$new
    expect_identical(fileset_state(prefix), reference_state(winner), info = fallback)
    expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE),
                     c("x.pgen", "x.psam", "x.pvar"), info = fallback)
  }
})

test_that("a file made by someone else while the fileset is published is not replaced", {
  sets <- publish_sets()
  for (fallback in c(FALSE, TRUE)) {
    dir <- tempfile("foreign-")
    dir.create(dir)
    prefix <- file.path(dir, "x")
    no_renameat2 <- if (fallback) "inject=renameat2:error=ENOSYS"
    # The journal lists the files once their names were checked free; the sync
    # of the journal and of the directory after it (the 5th and 6th fsync, after
    # the three files and the directory) are held up 2 s each. A file made then
    # at a final name is someone else's.
    result <- run_traced(write_code(prefix, FALSE),
                         c(no_renameat2, "inject=fsync:delay_exit=2000000:when=5+"),
                         sets$new, wait = FALSE)
    journal <- file.path(dir, ".x.korvane-journal")
    for (i in 1:600) if (!isTRUE(file.size(journal) > 0)) Sys.sleep(0.1)
    writeLines("someone else's", paste0(prefix, ".pgen"))
    for (i in 1:600) if (!file.exists(paste0(result, ".done"))) Sys.sleep(0.1)  # up to a minute
    outcome <- readRDS(result)
    expect_identical(if (is.list(outcome)) outcome$class[1L] else outcome,
                     "korvane_file_exists_error", info = fallback)
    expect_identical(readLines(paste0(prefix, ".pgen")), "someone else's")
    expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "x.pgen", info = fallback)
  }
})

test_that("the block writer never destroys an existing file or a link's target", {
  dir <- tempfile("writer-")
  dir.create(dir)
  path <- file.path(dir, "x.pgen")
  writeLines("old", path)
  finish <- function(w) {
    pgen_writer_append(w, as.raw(c(0, 1, 1, 1)), 2L)
    pgen_writer_close(w)
  }
  err <- expect_error(pgen_writer_open(path, 2, 1), sprintf("'%s' exists; use overwrite = TRUE",
                                                            path), fixed = TRUE)
  expect_s3_class(err, "korvane_file_exists_error")
  w <- pgen_writer_open(path, 2, 1, overwrite = TRUE)
  pgen_writer_append(w, as.raw(c(0, 1, 1, 1)), 2L)
  expect_identical(readLines(path), "old")  # nothing replaced before the finish
  pgen_writer_close(w, finish = FALSE)
  expect_identical(readLines(path), "old")
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "x.pgen")
  finish(pgen_writer_open(path, 2, 1, overwrite = TRUE))
  expect_identical(file.size(path), 23)  # 22 bytes of header and one record

  # A link at the path: refused without overwrite (even dangling), replaced itself with it.
  target <- file.path(dir, "target")
  writeLines("target", target)
  link <- file.path(dir, "link.pgen")
  file.symlink(target, link)
  expect_error(pgen_writer_open(link, 2, 1), class = "korvane_file_exists_error")
  finish(pgen_writer_open(link, 2, 1, overwrite = TRUE))
  expect_identical(readLines(target), "target")
  expect_identical(Sys.readlink(link), "")
  dangling <- file.path(dir, "dangling.pgen")
  file.symlink(file.path(dir, "nowhere"), dangling)
  expect_error(pgen_writer_open(dangling, 2, 1), class = "korvane_file_exists_error")
  expect_false(file.exists(file.path(dir, "nowhere")))

  # Of two writers of one new path, the one that finishes second is refused.
  fresh <- file.path(dir, "fresh.pgen")
  first <- pgen_writer_open(fresh, 2, 1)
  second <- pgen_writer_open(fresh, 2, 1)
  finish(second)
  before <- readBin(fresh, "raw", 100)
  expect_error(finish(first), class = "korvane_file_exists_error")
  expect_identical(readBin(fresh, "raw", 100), before)
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE),
                  c("x.pgen", "target", "link.pgen", "dangling.pgen", "fresh.pgen"))
})

test_that("a block writer whose finishing rename fails says why and leaves the old file", {
  dir <- tempfile("writer-")
  dir.create(dir)
  path <- file.path(dir, "x.pgen")
  writeLines("old", path)
  code <- sprintf(paste("w <- pgen_writer_open(%s, 2, 1, overwrite = TRUE);",
                        "pgen_writer_append(w, as.raw(c(0, 1, 1, 1)), 2L);",
                        "tryCatch(pgen_writer_close(w), error = function(e)",
                        "list(class = class(e), message = conditionMessage(e), reason = e$reason))"),
                  deparse(path))
  run <- run_traced(code, sprintf("inject=%s:error=EXDEV:when=1", renames))
  expect_identical(run$value$class[1:2], c("korvane_file_system_error", "korvane_error"))
  expect_identical(run$value$reason, "Invalid cross-device link")
  expect_match(run$value$message, sprintf("to '%s'. (Invalid cross-device link)", path),
               fixed = TRUE)
  expect_identical(readLines(path), "old")
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "x.pgen")
})

test_that("an abandoned, collected or killed block writer leaves nothing under its path", {
  dir <- tempfile("writer-")
  dir.create(dir)
  path <- file.path(dir, "x.pgen")
  local({
    w <- pgen_writer_open(path, 2, 3)
    pgen_writer_append(w, as.raw(c(0, 1, 1, 1)), 2L)
  })
  gc()
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), character(0))
  # A child killed in its append loop leaves its temporary file only, which the
  # next writer of the path removes.
  code <- sprintf(paste("w <- pgen_writer_open(%s, 2, 3); pgen_writer_append(w, as.raw(c(0, 1, 1, 1)), 2L);",
                        "tools::pskill(Sys.getpid(), tools::SIGKILL)"), deparse(path))
  run <- run_traced(code, "trace=none")
  expect_null(run$value)
  left <- list.files(dir, all.files = TRUE, no.. = TRUE)
  expect_length(left, 1L)
  expect_match(left, "^\\.x\\.pgen\\.korvane-[0-9]+@.*\\.part$")
  w <- pgen_writer_open(path, 2, 1)
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), basename(w$file))
  pgen_writer_close(w, finish = FALSE)
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), character(0))
})

test_that("a write of a prefix removes dead runs' temporary files of it, and only those", {
  sets <- publish_sets()
  dir <- tempfile("leftovers-")
  dir.create(dir)
  prefix <- file.path(dir, "x")
  # A process id that no longer runs: a child that has exited.
  dead <- as.integer(system("sh -c 'echo $$'", intern = TRUE))
  live <- Sys.getpid()
  host <- Sys.info()[["nodename"]]
  name <- function(base, pid, host, suffix)
    sprintf(".%s.korvane-%d@%s-0123456789abcdef%s", base, pid, host, suffix)
  dead_files <- c(name("x", dead, host, ".pgen.part"), name("x", dead, host, ".psam.old"))
  kept <- c(name("x", live, host, ".pgen.part"),        # a live run's
            name("x", dead, "other-host", ".pvar.part"), # another machine's: unknown
            name("y", dead, host, ".pgen.part"),          # another prefix's
            ".x-1a2b.pgen.part")                          # not ours to judge
  file.create(file.path(dir, c(dead_files, kept)))
  write_pgen(prefix, sets$new$genotype, sets$new$variants, sets$new$samples, progress = FALSE)
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE),
                  c("x.pgen", "x.pvar", "x.psam", kept))
})

test_that("a fileset is not exported onto its own container", {
  dir <- tempfile("self-")
  dir.create(dir)
  prefix <- file.path(dir, "x")
  sets <- publish_sets()
  write_pgen(prefix, sets$old$genotype, sets$old$variants, sets$old$samples, progress = FALSE)
  source <- file.path(dir, "source")
  write_pgen(source, sets$old$genotype, sets$old$variants, sets$old$samples, progress = FALSE)
  container <- file.path(dir, "x.pgen")  # the container takes the .pgen's name
  unlink(container)
  pgen_import(source, container, verbose = FALSE)
  link <- file.path(dir, "link.arx")
  file.symlink(container, link)
  before <- readBin(container, "raw", file.size(container))
  for (from in c(container, link)) {
    err <- expect_error(pgen_export(from, prefix, progress = FALSE, overwrite = TRUE),
                        sprintf("'%s' is one of the files of the fileset it would be exported to.",
                                from), fixed = TRUE)
    expect_s3_class(err, "korvane_input_error")
    expect_identical(readBin(container, "raw", file.size(container)), before)
  }
  # Through a linked directory too.
  linked_dir <- file.path(tempfile("linkdir-"))
  file.symlink(dir, linked_dir)
  expect_error(pgen_export(container, file.path(linked_dir, "x.pgen"), progress = FALSE,
                           overwrite = TRUE), class = "korvane_input_error")
  expect_identical(readBin(container, "raw", file.size(container)), before)
})

test_that("an export that meets a full disk in its records says the system's reason", {
  samples <- 4000L
  variants <- 200L
  source <- tempfile("big-")
  calls <- array(rep(c(0L, 1L), samples * variants), c(2L, samples, variants))
  write_pgen(source, calls, data.frame(chrom = "1", pos = seq_len(variants),
                                       id = paste0("v", seq_len(variants)), ref = "A",
                                       alt = "C"), paste0("s", seq_len(samples)),
             progress = FALSE)
  container <- tempfile(fileext = ".arx")
  pgen_import(source, container, verbose = FALSE)
  # Room for the tables (about 30 kB) and the header, not for 200 records of
  # 1000 bytes (without compact records, which would store these copies in a byte).
  disk <- small_disk(512)
  fill_disk(disk, 100)
  err <- expect_error(pgen_export(container, file.path(disk, "x"), progress = FALSE,
                                  block_size = 10, compact = FALSE))
  expect_match(conditionMessage(err),
               "^Variant [0-9]+ \\('v[0-9]+'\\): Fail to write the PGEN file\\. \\(No space left on device\\)$")
  expect_identical(list.files(disk, all.files = TRUE, no.. = TRUE), "filler")
})
