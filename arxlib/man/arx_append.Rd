\name{arx_append}
\alias{arx_append}
\title{Append values to an array node}
\description{
  Adds values at the end of an array node, converted to its element type.
}
\usage{
arx_append(file, path, values)
}
\arguments{
  \item{file}{an \code{"arx_file"} object opened for writing.}
  \item{path}{path of an array node.}
  \item{values}{integers (or whole numbers) for numeric nodes, a character
    vector for string nodes.}
}
\details{
  A \code{"bit1"} or \code{"bit2"} node keeps the low bit or the low two bits
  of each value; a node that ends in the middle of a byte is continued by the
  next append. A \code{"uint8"} node accepts 0 to 255. \code{NA} is refused by
  \code{"bit1"}, \code{"bit2"} and \code{"uint8"} nodes and kept by the others. Values are buffered and written
  in large pieces.
}
\value{\code{NULL}, invisibly.}
\examples{
file <- arx_create(tempfile(fileext = ".arx"))
arx_add_node(file, "g", "bit2")
arx_append(file, "g", c(0L, 1L, 2L))
arx_append(file, "g", 7L)  # stored as 3
arx_read(file, "g")
arx_close(file)
}
