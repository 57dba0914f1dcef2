# The conditions korvane raises (documented in ?`korvane-conditions`). Every error
# is of class c(<kind>, "korvane_error", "error", "condition"); callers and our
# own code decide on these classes, never on message text.

condition_classes <- c(input = "korvane_input_error", file_exists = "korvane_file_exists_error",
                       damaged_source = "korvane_damaged_source_error",
                       file_system = "korvane_file_system_error", memory = "korvane_memory_error")

# A korvane error of `kind` (a name of condition_classes, or "other" for a fault
# of ours), with the fields in `...` (a file-system error carries `reason`).
korvane_condition <- function(kind, message, ..., class = NULL) {
  structure(class = c(class, unname(condition_classes[kind][!is.na(condition_classes[kind])]),
                      "korvane_error", "error", "condition"),
            list(message = message, call = NULL, ...))
}

# The kind of a condition, as korvane_condition() takes it.
condition_kind <- function(e) {
  kind <- names(condition_classes)[condition_classes %in% class(e)]
  if (length(kind)) kind[1L] else "other"
}

abort_input <- function(message) stop(korvane_condition("input", message))
abort_file_exists <- function(message) stop(korvane_condition("file_exists", message))
abort_damaged_source <- function(message) stop(korvane_condition("damaged_source", message))
abort_file_system <- function(message, reason = NA_character_)
  stop(korvane_condition("file_system", message, reason = reason))

# The same failure as `e` (its kind, and its reason where it has one), worded anew.
abort_like <- function(e, message, kind = condition_kind(e)) {
  if (kind == "file_system") abort_file_system(message, if (is.null(e$reason)) NA_character_
                                                       else e$reason)
  stop(korvane_condition(kind, message))
}

# An interrupt as the interpreter raises one: handlers for "interrupt" see it,
# and without one the evaluation returns to the top level. The one way korvane
# passes on an interrupt that native code has seen.
raise_interrupt <- function() {
  signalCondition(structure(list(message = "", call = NULL),
                            class = c("interrupt", "condition")))
  invokeRestart("abort")
}

# Raises a failure of `kind` (a name of condition_classes, "interrupt" or "other").
# The native boundary (src/host/boundary.h) calls it once every C++ object of the
# failed call is gone.
raise_failure <- function(kind, message, reason = NA_character_) {
  if (identical(kind, "interrupt")) raise_interrupt()
  if (identical(kind, "file_system")) abort_file_system(message, reason)
  stop(korvane_condition(if (kind %in% names(condition_classes)) kind else "other", message))
}

# Evaluates `expr`, a call of a routine that raises plain R errors with fixed
# texts (the writer routines, the import). Such an error is raised again with the
# class of the failure the routine recorded natively, its text passed through
# `word(message, kind, reason)`. A refused argument records nothing and is bad
# input; an R error that the routine only let through ("r") passes unchanged.
call_routine <- function(expr, word = function(message, kind, reason) message) {
  .Call(korvane_routine_failure)  # forget an earlier failure
  tryCatch(expr, error = function(e) {
    failure <- .Call(korvane_routine_failure)
    kind <- if (nzchar(failure[1L])) failure[1L] else "input"
    if (kind == "r") stop(e)
    raise_failure(kind, word(conditionMessage(e), kind, failure[2L]), failure[2L])
  })
}
