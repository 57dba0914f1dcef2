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

namespace korvane {

// The user interrupted a long loop: an ErrArxKit reading "User interrupts!", of a
// type of its own so that a catcher knows it for an interrupt without reading text.
class UserInterrupt : public ArxKit::ErrArxKit {
 public:
  UserInterrupt() : ErrArxKit("User interrupts!") {}
};

}  // namespace korvane
