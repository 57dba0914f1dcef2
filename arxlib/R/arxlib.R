# An arx_file is list(ptr = <external pointer>, path = <file path>); an arx_node is
# list(file = <arx_file>, path = <node path>, "" for the root). The native side
# reads these fields, so their names and order are fixed.

arx_element_types <- c("bit1", "bit2", "uint8", "int32", "string")

check_string <- function(x, what) {
  if (!is.character(x) || length(x) != 1L || is.na(x))
    stop(sprintf("%s must be a single string", what), call. = FALSE)
}

check_flag <- function(x, what) {
  if (!is.logical(x) || length(x) != 1L || is.na(x))
    stop(sprintf("%s must be TRUE or FALSE", what), call. = FALSE)
}

check_file <- function(file) {
  if (!inherits(file, "arx_file"))
    stop("file must be an arx_file object (from arx_create() or arx_open())", call. = FALSE)
}

check_count <- function(x, what, allow_na = FALSE) {
  ok <- is.numeric(x) && length(x) == 1L || allow_na && identical(x, NA)
  if (!ok) stop(sprintf("%s must be a single number", what), call. = FALSE)
}

new_arx_file <- function(ptr, path) {
  structure(list(ptr = ptr, path = path), class = "arx_file")
}

new_arx_node <- function(file, path) {
  structure(list(file = file, path = path), class = "arx_node")
}

full_path <- function(path) normalizePath(path.expand(path), mustWork = FALSE)

arx_create <- function(path, overwrite = FALSE) {
  check_string(path, "path")
  check_flag(overwrite, "overwrite")
  path <- full_path(path)
  new_arx_file(.Call(C_arx_create, path, overwrite), path)
}

arx_open <- function(path, readonly = TRUE) {
  check_string(path, "path")
  check_flag(readonly, "readonly")
  path <- full_path(path)
  new_arx_file(.Call(C_arx_open, path, readonly), path)
}

arx_close <- function(file) {
  check_file(file)
  .Call(C_arx_close, file$ptr)
  invisible(NULL)
}

arx_root <- function(file) {
  check_file(file)
  .Call(C_arx_type, file$ptr, "")  # fails clearly for a closed file
  new_arx_node(file, "")
}

arx_add_node <- function(file, path, type, length = NA) {
  check_file(file)
  check_string(path, "path")
  if (!is.character(type) || length(type) != 1L || !type %in% arx_element_types)
    stop('type must be one of "bit1", "bit2", "uint8", "int32", "string"', call. = FALSE)
  check_count(length, "length", allow_na = TRUE)
  new_arx_node(file, .Call(C_arx_add_node, file$ptr, path, type, as.double(length)))
}

arx_append <- function(file, path, values) {
  check_file(file)
  check_string(path, "path")
  if (is.character(values)) {
    # R's conversion would turn bytes that are no text of their encoding into other
    # text ("<ff>"), and bytes of no encoding pass through it unchanged.
    state <- .Call(C_arx_text_state, values, isTRUE(l10n_info()[["UTF-8"]]))
    if (state[1L] > 0L)
      stop(sprintf("values[%d] is not valid UTF-8 text, which string nodes store", state[1L]),
           call. = FALSE)
    if (state[2L] > 0L) values <- enc2utf8(values)
  } else if (is.double(values)) {
    if (any(values != trunc(values) | abs(values) > .Machine$integer.max, na.rm = TRUE))
      stop("values must be whole numbers within the integer range", call. = FALSE)
    values <- as.integer(values)
  } else if (is.logical(values) || is.factor(values) || !is.integer(values)) {
    stop("values must be an integer, numeric or character vector", call. = FALSE)
  }
  .Call(C_arx_append, file$ptr, path, as.vector(values))
  invisible(NULL)
}

arx_read <- function(file, path, start = 1, count = NA) {
  check_file(file)
  check_string(path, "path")
  check_count(start, "start")
  check_count(count, "count", allow_na = TRUE)
  .Call(C_arx_read, file$ptr, path, as.double(start), as.double(count))
}

arx_length <- function(file, path) {
  check_file(file)
  check_string(path, "path")
  .Call(C_arx_length, file$ptr, path)
}

arx_exists <- function(file, path) {
  check_file(file)
  check_string(path, "path")
  .Call(C_arx_exists, file$ptr, path)
}

arx_nodes <- function(file) {
  check_file(file)
  .Call(C_arx_nodes, file$ptr)
}

arx_type <- function(file, path) {
  check_file(file)
  check_string(path, "path")
  .Call(C_arx_type, file$ptr, path)
}

print.arx_file <- function(x, ...) {
  state <- .Call(C_arx_state, x$ptr)
  cat("<arx_file> ", x$path, "\n", sep = "")
  if (state == "closed") {
    cat("  closed\n")
  } else {
    nodes <- arx_nodes(x)
    cat("  open ", state, ", ", length(nodes), " array node", if (length(nodes) != 1L) "s",
        "\n", sep = "")
  }
  invisible(x)
}

print.arx_node <- function(x, ...) {
  shown <- if (nzchar(x$path)) x$path else "/"
  cat("<arx_node> ", shown, " in ", x$file$path, "\n", sep = "")
  if (.Call(C_arx_state, x$file$ptr) == "closed") {
    cat("  (file closed)\n")
  } else if (!arx_exists(x$file, x$path)) {
    cat("  (no longer present)\n")
  } else {
    type <- arx_type(x$file, x$path)
    if (type == "group") cat("  group\n")
    else cat("  ", type, ", ", format(arx_length(x$file, x$path), big.mark = ","),
             " elements\n", sep = "")
  }
  invisible(x)
}

# Test and benchmark helpers for the C-callables; they reach the routines through
# R_GetCCallable as a client package does. Not exported.
arx_native_append <- function(node, path, values, pieces = 1, svtype = 6L, check_lookups = TRUE) {
  .Call(C_arx_native_append, node, path, as.raw(values), as.double(pieces), as.integer(svtype),
        check_lookups)
}

arx_native_read <- function(node, path, start = 1, count = 0, svtype = 6L) {
  .Call(C_arx_native_read, node, path, as.double(start), as.double(count), as.integer(svtype))
}

arx_native_error_store <- function(text) .Call(C_arx_native_error_store, text)

arx_native_call <- function(name) .Call(C_arx_native_call, name)

arx_routine_names <- function() .Call(C_arx_routine_names)
