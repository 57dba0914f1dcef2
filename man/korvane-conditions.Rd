\name{korvane-conditions}
\alias{korvane-conditions}
\alias{korvane_error}
\alias{korvane_input_error}
\alias{korvane_file_exists_error}
\alias{korvane_damaged_source_error}
\alias{korvane_file_system_error}
\alias{korvane_memory_error}
\alias{korvane_block_error}
\title{The conditions korvane raises}
\description{
Every error of korvane is an R condition of class
\code{c(<kind>, "korvane_error", "error", "condition")}, where the kind says
what failed. Handle errors by these classes (with \code{tryCatch()} or
\code{withCallingHandlers()}), not by their messages: the messages are worded
for people and may change, the classes do not.
}
\section{Kinds}{
\describe{
  \item{\code{korvane_input_error}}{bad input: genotype values (an allele index
    a variant does not have, a dosage other than 0, 1, 2 or \code{NA}), sample
    and variant tables, and arguments of the wrong type, length or range.}
  \item{\code{korvane_file_exists_error}}{a file that only
    \code{overwrite = TRUE} may replace exists already (a fileset of
    \code{\link{write_pgen}()} or \code{\link{pgen_export}()}, a container of
    \code{\link{pgen_import}()}).}
  \item{\code{korvane_damaged_source_error}}{a source file that is damaged,
    truncated, of another format, or that disagrees with the other files of its
    fileset (a \code{.pgen}, \code{.pvar}, \code{.psam} or container).}
  \item{\code{korvane_file_system_error}}{a file operation the system refused
    (creating, writing, seeking, closing or renaming a file). The field
    \code{reason} holds the system's reason (as \code{strerror()} gives it), or
    \code{NA} where none was reported.}
  \item{\code{korvane_memory_error}}{memory could not be allocated; the message
    says how much was asked for where that is known.}
}
An error of class \code{"korvane_error"} with none of these kinds is a fault of
korvane itself (an internal check that failed); please report it.

A block that \code{\link{pgen_writer_append}()}, \code{\link{write_pgen}()} or
\code{\link{pgen_export}()} could not write is also of class
\code{"korvane_block_error"}, with the fields \code{variant} (the failing
variant's position in the file) and \code{native_message} (the writer's own
text). A bad value of a genotype block carries the fields \code{variant} and
\code{sample}.
}
\section{Interrupts}{
A user interrupt (Ctrl-C) during a long native loop, such as the progress of
\code{\link{pgen_import}()}, reaches the caller as R's own \code{interrupt}
condition, after korvane has removed its partial files: \code{try()} and
\code{error} handlers let it pass, an \code{interrupt} handler catches it.
}
\examples{
prefix <- tempfile("conditions")
variants <- data.frame(CHROM = "1", POS = 100, ID = "v1", REF = "A", ALT = "G")
write_pgen(prefix, matrix(c(0L, 1L), nrow = 2), variants)
tryCatch(write_pgen(prefix, matrix(c(0L, 1L), nrow = 2), variants),
         korvane_file_exists_error = function(e) "exists already")
tryCatch(write_pgen(prefix, matrix(c(0L, 5L), nrow = 2), variants, overwrite = TRUE),
         korvane_input_error = function(e) conditionMessage(e))
}
\seealso{\link{korvane}}
\keyword{error}
