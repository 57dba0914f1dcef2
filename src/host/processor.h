#pragma once

// What the processor this process runs on can do, asked once. Code built for
// wider instruction sets runs only where this says so.

namespace korvane {

#if defined(__x86_64__) && defined(__GNUC__)
// AVX2 together with popcnt: every AVX2 processor has both.
inline bool ProcessorHasAvx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  }();
  return has;
}
#else
inline bool ProcessorHasAvx2() { return false; }
#endif

}  // namespace korvane
