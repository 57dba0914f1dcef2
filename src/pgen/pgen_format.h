// Sizes fixed by the PGEN format, shared by the writer and the checks that read a
// .pgen back.
#pragma once

#include <cstdint>

namespace korvane {

// Variants per block of the variant index; one file offset is kept per block.
constexpr uint32_t kVariantsPerBlock = 65536;

}  // namespace korvane
