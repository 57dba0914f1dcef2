// The library's own exception: a printf-formatted message, cut to 1023 characters.
#pragma once

#include <cstdarg>
#include <exception>
#include <string>

namespace ArxKit {

class __attribute__((visibility("default"))) ErrArxKit : public std::exception {
 public:
#if defined(__GNUC__)
  __attribute__((format(printf, 2, 3)))
#endif
  explicit ErrArxKit(const char *fmt, ...);
  ~ErrArxKit() noexcept override = default;
  const char *what() const noexcept override { return fMessage.c_str(); }

 protected:
  void Init(const char *fmt, va_list args);

 private:
  std::string fMessage;
};

}  // namespace ArxKit
