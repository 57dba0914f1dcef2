// Calendar clock of the progress reporter: whole seconds in a signed 64-bit
// number, and differences between two readings as a double. The reader behind
// _time64 can be replaced so that timing rules are testable without waiting.
#pragma once

#include <cstdint>

namespace korvane {

// Returns the current calendar time in whole seconds.
using ClockReader = int64_t (*)();

// The current calendar time in whole seconds; also stored into *timer when it is not null.
int64_t _time64(int64_t *timer = nullptr);

// Seconds from `start` to `end` (end - start), always a whole number.
double _difftime64(int64_t end, int64_t start);

// Makes _time64 read `reader` instead of the system clock; nullptr restores the system clock.
void SetClockReader(ClockReader reader);

}  // namespace korvane
