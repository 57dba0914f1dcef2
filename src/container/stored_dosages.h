// ALT dosages of an imported container, rebuilt for read_container(dosage = TRUE):
// the hardcalls of each variant's first genotype plane, overlaid with the stored
// units of the samples that carry a dosage (import/dosage_import_r.cpp lays them
// out), as a PGEN record's dosages read. Plain C++: the container is reached
// through the reader callbacks, a run of consecutive variants at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "container/stored_calls.h"

namespace korvane {

struct StoredDosagesRequest {
  uint32_t sampleCount = 0;                // samples stored
  const int32_t *planes = nullptr;         // planes of each stored variant (at least 1)
  const int32_t *dosageCounts = nullptr;   // samples with a stored dosage, per stored variant
  uint64_t storedVariants = 0;
  const int32_t *variants = nullptr;       // 0-based stored variants, in result order
  uint64_t variantCount = 0;
  const int32_t *samples = nullptr;        // 0-based stored samples in result order; null: all
  uint32_t selectedCount = 0;              // result samples (sampleCount when samples is null)
  size_t bufferBytes = size_t(1) << 20;    // bytes read at a time (raised to one variant's need)
};

// Writes the dosage of result variant j and result sample r at out[j *
// selectedCount + r]: the stored units / 16384 where the sample carries a dosage
// (`missing` for 0xFFFF), else the hardcall 0, 1, 2 or `missing`. readPlanes reads
// "genotype/data" (packed 2-bit values), readCarriers "dosage/carrier" (packed
// bits: one per sample of each variant with a dosage), readUnits "dosage/data"
// (bytes: two per carrier, little-endian). Runs of consecutive variants are read
// together, within bufferBytes. A variant whose carriers disagree with its dosage
// count throws Failure(kDamagedSource). Indices must lie in range (the caller checks).
void ReadStoredDosages(const StoredDosagesRequest &request, const PackedReader &readPlanes,
                       const PackedReader &readCarriers, const PackedReader &readUnits,
                       double missing, double *out);

}  // namespace korvane
