\name{arx_create}
\alias{arx_create}
\alias{arx_open}
\alias{arx_close}
\title{Create, open and close container files}
\description{
  \code{arx_create} makes a new container file, \code{arx_open} opens an
  existing one, \code{arx_close} writes out everything still buffered and
  closes the file.
}
\usage{
arx_create(path, overwrite = FALSE)
arx_open(path, readonly = TRUE)
arx_close(file)
}
\arguments{
  \item{path}{path of the file.}
  \item{overwrite}{replace an existing file; without it an existing file is an error.}
  \item{readonly}{open for reading only; \code{FALSE} allows adding nodes and appending.}
  \item{file}{an \code{"arx_file"} object.}
}
\details{
  Closing is idempotent. A file that is never closed is flushed and closed
  when its object is garbage collected. Reading from or appending to a
  closed file is an error.
}
\value{
  \code{arx_create} and \code{arx_open} return an object of class
  \code{"arx_file"}; \code{arx_close} returns \code{NULL} invisibly.
}
\examples{
path <- tempfile(fileext = ".arx")
file <- arx_create(path)
arx_add_node(file, "sample.id", "string")
arx_append(file, "sample.id", c("S1", "S2"))
arx_close(file)

file <- arx_open(path)
arx_read(file, "sample.id")
arx_close(file)
unlink(path)
}
