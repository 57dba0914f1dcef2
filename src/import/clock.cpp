/*
 * Reads the time through one replaceable function pointer, so SetClockReader changes what later
 * _time64 calls return.
 */
#include "import/clock.h"

#include <ctime>

namespace korvane {

namespace {

int64_t SystemClock() { return static_cast<int64_t>(std::time(nullptr)); }

ClockReader clockReader = SystemClock;

}  // namespace

int64_t _time64(int64_t *timer) {
  const int64_t now = clockReader();
  if (timer != nullptr) *timer = now;
  return now;
}

double _difftime64(int64_t end, int64_t start) { return static_cast<double>(end - start); }

// Null restores the system clock, so _time64 can call clockReader without a check.
void SetClockReader(ClockReader reader) { clockReader = reader != nullptr ? reader : SystemClock; }

}  // namespace korvane
