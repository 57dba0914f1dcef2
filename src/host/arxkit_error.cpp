/*
 * Formats the exception's text into a fixed stack buffer, then copies it into the string that
 * what() returns.
 */
#include "host/arxkit_error.h"

#include <cstdio>

namespace ArxKit {

ErrArxKit::ErrArxKit(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  Init(fmt, args);
  va_end(args);
}

void ErrArxKit::Init(const char *fmt, va_list args) {
  char buffer[1024];
  std::vsnprintf(buffer, sizeof(buffer), fmt, args);
  fMessage = buffer;
}

}  // namespace ArxKit
