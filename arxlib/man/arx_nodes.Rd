\name{arx_nodes}
\alias{arx_nodes}
\alias{arx_exists}
\alias{arx_type}
\title{Nodes of a container file}
\description{
  \code{arx_nodes} lists the array nodes, \code{arx_exists} tells whether a
  node (group or array) exists, \code{arx_type} gives a node's element type.
}
\usage{
arx_nodes(file)
arx_exists(file, path)
arx_type(file, path)
}
\arguments{
  \item{file}{an open \code{"arx_file"} object.}
  \item{path}{slash path of a node.}
}
\value{
  \code{arx_nodes}: the sorted paths of all array nodes. \code{arx_exists}:
  \code{TRUE} or \code{FALSE}. \code{arx_type}: \code{"bit1"}, \code{"bit2"},
  \code{"uint8"}, \code{"int32"}, \code{"string"}, or \code{"group"}.
}
\examples{
file <- arx_create(tempfile(fileext = ".arx"))
arx_add_node(file, "genotype/data", "bit2")
arx_nodes(file)
arx_exists(file, "genotype")
arx_type(file, "genotype")
arx_close(file)
}
