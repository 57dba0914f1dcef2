// Calls of an imported container rebuilt from its packed 2-bit planes, straight
// into the arrays read_container() returns, a bounded piece of packed bytes at a
// time. The planes and phase flags are laid out as plane_layout.h says. Plain C++:
// the container is reached through the two reader callbacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace korvane {

// Reads `count` packed values of a node from value `start` (0-based) into out,
// value `start` in the lowest bits of out[0]. Throws on failure.
using PackedReader = std::function<void(uint64_t start, uint64_t count, uint8_t *out)>;

struct StoredCallsRequest {
  uint32_t sampleCount = 0;         // samples stored
  const int32_t *planes = nullptr;  // planes of each stored variant (at least 1)
  const int32_t *alleleCounts = nullptr;
  uint64_t storedVariants = 0;
  const int32_t *variants = nullptr;  // 0-based stored variants, in result order
  uint64_t variantCount = 0;
  const int32_t *samples = nullptr;      // 0-based stored samples in result order; null: all
  uint32_t selectedCount = 0;            // result samples (sampleCount when samples is null)
  bool dosage = false;                   // copies of allele 1 instead of the two indices
  const int32_t *columns = nullptr;      // 0-based result column of each variant; null: its place
  size_t bufferBytes = size_t(1) << 20;  // packed bytes read at a time (raised to the planes' need)
};

// Writes, for result variant j (in result column columns[j] where columns is set,
// so that several containers fill one result) and result sample r, the two allele indices at
// calls[2 * (j * selectedCount + r)] (R's NA missing, the smaller first unless the
// call is phased) or, with dosage, the copies of allele 1 at calls[j * selectedCount
// + r] (NA where an allele is missing). Where readFlags is set, phase[j *
// selectedCount + r] gets the stored flag (0 or 1). Variants are read a run of
// consecutive ones at a time; a variant larger than the buffer is read in sample
// ranges. Every index of the request must lie in range (the caller checks).
void ReadStoredCalls(const StoredCallsRequest &request, const PackedReader &readPlanes,
                     const PackedReader &readFlags, int32_t *calls, int32_t *phase);

}  // namespace korvane
