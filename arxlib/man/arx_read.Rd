\name{arx_read}
\alias{arx_read}
\alias{arx_length}
\title{Read an array node}
\description{
  \code{arx_read} reads a slice of an array node, \code{arx_length} gives its
  number of elements.
}
\usage{
arx_read(file, path, start = 1, count = NA)
arx_length(file, path)
}
\arguments{
  \item{file}{an open \code{"arx_file"} object.}
  \item{path}{path of an array node.}
  \item{start}{position of the first element, from 1.}
  \item{count}{number of elements; \code{NA} reads to the end.}
}
\details{
  Only the requested slice is read from the file, so large nodes can be read
  piece by piece in bounded memory.
}
\value{
  \code{arx_read}: an integer vector (\code{"bit1"} and \code{"bit2"} values
  unpacked to 0 to 1 and 0 to 3)
  or a character vector. \code{arx_length}: the number of elements, an
  integer, or a double beyond the integer range.
}
\examples{
file <- arx_create(tempfile(fileext = ".arx"))
arx_add_node(file, "x", "int32")
arx_append(file, "x", 1:10)
arx_read(file, "x", start = 4, count = 3)
arx_length(file, "x")
arx_close(file)
}
