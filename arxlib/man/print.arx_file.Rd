\name{print.arx_file}
\alias{print.arx_file}
\alias{print.arx_node}
\title{Print container files and nodes}
\description{
  Shows a file's path and state, or a node's path, type and length.
}
\usage{
\method{print}{arx_file}(x, ...)
\method{print}{arx_node}(x, ...)
}
\arguments{
  \item{x}{an \code{"arx_file"} or \code{"arx_node"} object.}
  \item{...}{unused.}
}
\value{\code{x}, invisibly.}
