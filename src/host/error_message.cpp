#include "host/error_message.h"

#include <cstring>

namespace korvane {

char errorMessage[kErrorMessageSize] = {0};

void ClearErrorMessage() { errorMessage[0] = 0; }

void StoreErrorMessage(const char *text) {
  // The last byte is never written, so the buffer always holds a terminated string.
  std::strncpy(errorMessage, text, kErrorMessageSize - 1);
}

}  // namespace korvane
