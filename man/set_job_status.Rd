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
set_job_status(2, 5)
set_job_status(0, 0)
}
