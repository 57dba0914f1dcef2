// The one failure path of the writer routines: work runs in a guarded region that
// turns any std::exception into a stored message; the .Call glue raises that
// message as an R error only after every C++ object of the call is gone.
#pragma once

#include <exception>

namespace korvane {

constexpr unsigned kErrorMessageSize = 1024;  // at most 1023 characters are kept

// Shared by the writer routines; a first byte of 0 means no failure in this call.
extern char errorMessage[kErrorMessageSize];

void ClearErrorMessage();
void StoreErrorMessage(const char *text);  // cut to 1023 characters
inline bool HasErrorMessage() { return errorMessage[0] != 0; }

// Runs work(); a thrown std::exception ends up in errorMessage. Returns true
// when work completed. Everything work created is destroyed before this returns.
template <class Work>
bool RunGuarded(Work &&work) {
  ClearErrorMessage();
  try {
    work();
    return true;
  } catch (const std::exception &e) {
    StoreErrorMessage(e.what());
    return false;
  }
}

}  // namespace korvane
