\name{arxlib-package}
\alias{arxlib-package}
\alias{arxlib}
\docType{package}
\title{Hierarchical Array Container on HDF5}
\description{
  A container file is an HDF5 file. Its nodes sit at slash paths such as
  \code{"genotype/data"}: groups, and one-dimensional arrays of one element
  type each:
  \describe{
    \item{\code{"bit1"}}{1-bit values, such as flags, packed eight per byte,
      least significant bit first; only the low bit of each appended value is
      kept.}
    \item{\code{"bit2"}}{2-bit values packed four per byte, least significant
      bits first; only the low two bits of each appended value are kept.}
    \item{\code{"uint8"}}{unsigned 8-bit integers, 0 to 255.}
    \item{\code{"int32"}}{signed 32-bit integers; \code{NA} is kept.}
    \item{\code{"string"}}{UTF-8 strings, for annotations such as sample and
      variant identifiers, chromosomes, positions and alleles; \code{NA} is kept.}
  }
  Appends are buffered in memory and written to chunked, extendible HDF5
  datasets in large pieces, so many small appends are cheap. Closing the file
  (or the garbage collection of an unclosed one) writes what is buffered.

  Every dataset is stored with HDF5's shuffle and deflate filters, so any HDF5
  reader (such as \code{h5dump}) reads it. The chunks of bit and byte nodes are
  compressed, and in a file opened read-only inflated ahead of the reads, on up
  to four worker threads, one fewer than the cores the process may use (its CPU
  set, as a batch scheduler limits it); HDF5 itself is called from R's thread
  only. A process forked from R (as by the \pkg{parallel} package) does this
  work on its own thread. libdeflate does the work where the package was built with it, zlib
  otherwise. A chunk that deflate would shrink by less than 1/32 is stored as
  it is, marked as HDF5 marks a chunk its deflate filter skipped (any HDF5
  reader reads it), and the node's next few chunks are stored so without a try.

  An open file is locked as HDF5 locks it: read-only opens share, an open for
  writing excludes every other, and \code{arx_open()} says \dQuote{is it open
  elsewhere?} only when such a lock stands in its way (a truncated or damaged
  file is called damaged). Neither programs that R starts nor processes forked
  from R keep a lock of the files R has open, so a file closed in R can be
  opened again at once. A forked process may read the files it inherited
  opened read-only and may close any of them; a file its parent has open for
  writing stays the parent's, and closing it in the child writes nothing.

  Native code of other packages reaches the container through routines
  registered with \code{R_RegisterCCallable("arxlib", name, fn)}, declared in
  the header \file{arxlib.h} (\code{LinkingTo: arxlib}). The packed read of
  \code{ARX_Array_ReadData} is this package's extension of the container
  library's interface, registered under its own name as well.
}
\seealso{
  \code{\link{arx_create}}, \code{\link{arx_add_node}}, \code{\link{arx_append}},
  \code{\link{arx_read}}, \code{\link{arx_nodes}}
}
