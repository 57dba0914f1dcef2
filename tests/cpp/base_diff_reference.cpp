// The compact main track compared with the base one sample at a time: what the
// word-at-a-time loops of base_diff.cpp must match. Built for the tests only.
#include "pgen/base_diff.h"
#include "pgen/variant_record.h"
#include "reference_encoders.h"

namespace korvane::reference {

namespace {

struct PlainLoops {
  static BaseDiffCounts CountBaseDiffs(const PgenWriter &w) {
    const uint8_t *codes = w.genoCodes.data(), *base = w.baseCodes.data();
    const uint32_t n = w.sampleCount;
    BaseDiffCounts counts;
    for (uint32_t s = 0; s < n; ++s) {
      counts.plain += codes[s] != base[s];
      counts.swapped += SwapHomozygousCode(codes[s]) != base[s];
    }
    return counts;
  }

  static uint32_t CollectBaseDiffs(const PgenWriter &w, bool swapped, uint32_t *samples,
                                   uint8_t *values) {
    const uint8_t *codes = w.genoCodes.data(), *base = w.baseCodes.data();
    const uint32_t n = w.sampleCount;
    uint32_t count = 0;
    for (uint32_t s = 0; s < n; ++s) {
      const uint8_t code = swapped ? SwapHomozygousCode(codes[s]) : codes[s];
      if (code == base[s]) continue;
      samples[count] = s;
      values[count] = code;
      ++count;
    }
    return count;
  }

  static void SaveBase(PgenWriter &w) {
    w.baseCodes.assign(w.genoCodes.begin(), w.genoCodes.begin() + w.sampleCount);
  }

  static constexpr auto AppendDifflist = reference::AppendDifflist;
};

}  // namespace

uint8_t EncodeMainTrackCompact(PgenWriter &w) {
  return EncodeMainTrackCompactWith<PlainLoops>(w, reference::EncodeMainTrack);
}

}  // namespace korvane::reference
