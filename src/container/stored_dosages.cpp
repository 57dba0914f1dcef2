/*
 * Turns packed genotype planes, carrier flags and dosage units into columns of doubles, one per
 * requested variant. The per-variant counts are first summed into start positions for the three
 * streams, so a variant is found without scanning. The requested variants are then split into runs
 * that lie side by side in storage, and each run is fetched through the reader callbacks and
 * decoded variant by variant. Hardcalls are laid down first and the carriers' units overwrite
 * them, so that order matters.
 */
#include "container/stored_dosages.h"

#include <vector>

#include "container/packed_planes.h"
#include "host/failure.h"

namespace korvane {

namespace {

[[noreturn]] void CarriersDisagree() {
  throw Failure(FailureKind::kDamagedSource,
                "The container's dosage carriers of a variant do not match its dosage count.");
}

constexpr uint32_t kMissingUnits = 0xFFFF;
// One copy is 16384 units, so 24576 units give 1.5; the factor is a power of two, which keeps the
// product exact.
constexpr double kDosagePerUnit = 1.0 / 16384;

// Where each stored variant's planes (in 2-bit values), carrier flags (in bits)
// and units (in bytes) start, and where they end after the last variant.
struct StoredOffsets {
  // `plane` has to stay declared first, because the constructor sizes the other two from it.
  std::vector<uint64_t> plane, carrier, unit;
  explicit StoredOffsets(const StoredDosagesRequest &request)
      : plane(request.storedVariants + 1), carrier(plane.size()), unit(plane.size()) {
    const uint64_t n = request.sampleCount;
    for (uint64_t v = 0; v < request.storedVariants; ++v) {
      // No more carriers than samples: a count beyond is the container's damage.
      if (request.dosageCounts[v] < 0 || uint64_t(request.dosageCounts[v]) > n) CarriersDisagree();
      const uint64_t count = uint64_t(request.dosageCounts[v]);
      // With 5 samples, planes 1 and 2 and dosage counts 0 and 3, `plane` becomes 0, 10, 30,
      // `carrier` 0, 0, 5 and `unit` 0, 0, 6: a variant without dosages takes up no flags.
      plane[v + 1] = plane[v] + uint64_t(request.planes[v]) * 2 * n;
      carrier[v + 1] = carrier[v] + (count > 0 ? n : 0);
      unit[v + 1] = unit[v] + 2 * count;
    }
  }
  // Bytes a run of variants [first, end) takes in the buffers.
  uint64_t RunBytes(uint64_t first, uint64_t end) const {
    return (plane[end] - plane[first] + 3) / 4 + (carrier[end] - carrier[first] + 7) / 8 +
           unit[end] - unit[first];
  }
};

}  // namespace

void ReadStoredDosages(const StoredDosagesRequest &request, const PackedReader &readPlanes,
                       const PackedReader &readCarriers, const PackedReader &readUnits,
                       double missing, double *out) {
  const uint32_t n = request.sampleCount;
  const StoredOffsets at(request);
  std::vector<uint8_t> planeBytes, carrierBytes, unitBytes, codes(n);
  // Per stored sample where a selection is read, so that the result gathers them.
  std::vector<double> values(request.samples != nullptr ? n : 0);
  const double byCode[4] = {0, 1, 2, missing};

  for (uint64_t j = 0; j < request.variantCount;) {
    // A run of consecutive stored variants, as long as the buffer allows.
    const uint64_t first = uint64_t(request.variants[j]);
    // The run holds one variant before the buffer size is consulted, so a variant larger than
    // bufferBytes is still read. Variants 4, 5, 6, 9 give a run of three and a run of one; a
    // repeated or descending index starts a new run.
    uint64_t runLength = 1;
    while (j + runLength < request.variantCount &&
           uint64_t(request.variants[j + runLength]) == first + runLength &&
           at.RunBytes(first, first + runLength + 1) <= request.bufferBytes)
      ++runLength;
    const uint64_t end = first + runLength;
    const uint64_t planeValues = at.plane[end] - at.plane[first];
    const uint64_t carrierBits = at.carrier[end] - at.carrier[first];
    const uint64_t units = at.unit[end] - at.unit[first];
    planeBytes.resize((planeValues + 3) / 4);
    readPlanes(at.plane[first], planeValues, planeBytes.data());
    if (carrierBits > 0) {
      carrierBytes.resize((carrierBits + 7) / 8);
      readCarriers(at.carrier[first], carrierBits, carrierBytes.data());
    }
    if (units > 0) {
      unitBytes.resize(units);
      readUnits(at.unit[first], units, unitBytes.data());
    }

    // Advancing j here is what moves the outer loop on to the next run.
    for (uint64_t v = first; v < end; ++v, ++j) {
      double *column = out + j * request.selectedCount;
      double *sampleValues = request.samples != nullptr ? values.data() : column;
      GenotypeCodesFromPackedPlane(planeBytes.data(), at.plane[v] - at.plane[first], n, 2,
                                   codes.data());
      for (uint32_t s = 0; s < n; ++s) sampleValues[s] = byCode[codes[s] & 3];
      if (request.dosageCounts[v] > 0) {
        const uint64_t flags = at.carrier[v] - at.carrier[first];
        const uint8_t *unit = unitBytes.data() + (at.unit[v] - at.unit[first]);
        const uint8_t *unitEnd = unit + 2 * uint64_t(request.dosageCounts[v]);
        for (uint32_t s = 0; s < n; ++s) {
          const uint64_t bit = flags + s;
          if (!(carrierBytes[bit / 8] >> (bit % 8) & 1)) continue;
          // Checked before the two bytes are read, so surplus flags cannot run into the next
          // variant's units or past the buffer.
          if (unit == unitEnd) CarriersDisagree();
          const uint32_t value = uint32_t(unit[0]) | uint32_t(unit[1]) << 8;
          unit += 2;
          sampleValues[s] = value == kMissingUnits ? missing : value * kDosagePerUnit;
        }
        // Units left over mean fewer flags were set than the count promises.
        if (unit != unitEnd) CarriersDisagree();
      }
      if (request.samples != nullptr)
        for (uint32_t r = 0; r < request.selectedCount; ++r)
          column[r] = values[size_t(request.samples[r])];
    }
  }
}

}  // namespace korvane
