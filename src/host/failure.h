// The kinds of failure the core reports, as one exception type. Plain C++: the
// format and encoding code throws it; the R boundary turns its kind into the class
// of the R condition it raises (bad input, an existing file, a damaged source, a
// failed file operation with the system's reason). Allocation failures stay the
// standard library's std::bad_alloc.
#pragma once

#include <stdexcept>
#include <string>

namespace korvane {

enum class FailureKind {
  kInput,          // genotype values, tables or arguments the caller gave
  kFileExists,     // a file that only overwrite may replace
  kDamagedSource,  // a source file that is damaged, truncated or of another format
  kFileSystem,     // a file operation the system refused (systemErrno says why)
};

class Failure : public std::runtime_error {
 public:
  Failure(FailureKind kind, const std::string &message, int systemErrno = 0)
      : std::runtime_error(message), kind_(kind), systemErrno_(systemErrno) {}

  FailureKind kind() const noexcept { return kind_; }
  // errno of the failed operation for kFileSystem; 0 where none was seen.
  int systemErrno() const noexcept { return systemErrno_; }

 private:
  FailureKind kind_;
  int systemErrno_;
};

}  // namespace korvane
