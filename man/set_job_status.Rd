\name{set_job_status}
\alias{set_job_status}
\title{Show a job number on progress lines}
\usage{
set_job_status(job, jobs)
}
\arguments{
\item{job}{Number of the current job.}

\item{jobs}{Number of jobs; 0 (or \code{NA}) hides the pair again.}
}
\value{
\code{NULL}, invisibly.
}
\description{
When several imports run as parts of one larger job, every progress line of
\code{\link{pgen_import}} can carry the job number in parentheses, as in
\code{"[====>....]  40\% (2/5), ETC: 1.5m"}. The setting holds for the rest
of the session, until it is changed.
}
\examples{
dosage <- matrix(c(0L, 1L, 2L, 1L, 0L, 0L), nrow = 3)
variants <- data.frame(CHROM = "1", POS = c(100, 200), ID = c("v1", "v2"),
                       REF = "A", ALT = "G")
prefix <- tempfile("jobs")
write_pgen(prefix, dosage, variants)
# Job 2 of 2 imports the second variant; its progress lines say "(2/2)".
log <- tempfile(fileext = ".log")
con <- file(log, "w")
set_job_status(2, 2)
pgen_import(prefix, paste0(prefix, "-2.arx"), start = 2, count = 1, progress = con)
set_job_status(0, 0)
close(con)
readLines(log)
}
