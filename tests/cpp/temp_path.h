// A temporary file name of this test process: the SSE2 and the portable test binaries
// run side by side under ctest -j, so a fixed name would be written by both at once.
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

inline std::string ProcessTempPath(const std::string &name) {
  return testing::TempDir() + "korvane_" + name + "_" + std::to_string(getpid()) + ".pgen";
}
