\name{arx_add_node}
\alias{arx_add_node}
\alias{arx_root}
\title{Array nodes and the root node}
\description{
  \code{arx_add_node} creates an empty array node, with any missing groups on
  its path. \code{arx_root} gives the root node of a file, the object native
  code turns into a node handle.
}
\usage{
arx_add_node(file, path, type, length = NA)
arx_root(file)
}
\arguments{
  \item{file}{an open \code{"arx_file"} object.}
  \item{path}{slash path of the node, such as \code{"genotype/data"}.}
  \item{type}{element type: \code{"bit1"}, \code{"bit2"}, \code{"uint8"},
    \code{"int32"} or \code{"string"}.}
  \item{length}{the number of elements the node is expected to hold, or
    \code{NA} when not known. It sizes the pieces (chunks) the node is stored
    and compressed in, so that a small node makes a small file; appends may go
    past it.}
}
\value{
  An object of class \code{"arx_node"}: a list of the file and the node path
  (\code{""} for the root).
}
\examples{
file <- arx_create(tempfile(fileext = ".arx"))
arx_add_node(file, "genotype/data", "bit2", length = 2 * 100 * 50)
arx_root(file)
arx_close(file)
}
