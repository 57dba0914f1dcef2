// Compact mode of the main track (see base_diff.h): the variant's packed codes compared
// with the packed base a word at a time. base_diff_reference.cpp does the same one
// sample at a time, for the tests.
#include "pgen/base_diff.h"

#include "pgen/byte_lanes.h"
#include "pgen/code_words.h"
#include "pgen/track_encoders.h"

namespace korvane {

namespace {

struct WordLoops {
  static BaseDiffCounts CountBaseDiffs(const PgenWriter &w) {
    const words::DiffCounts counts =
        words::CountDiffs(w.codeWords.data(), w.baseWords.data(), w.sampleCount);
    return {counts.plain, counts.swapped};
  }

  static uint32_t CollectBaseDiffs(const PgenWriter &w, bool swapped, uint32_t *samples,
                                   uint8_t *values) {
    const uint32_t wordCount = words::WordCount(w.sampleCount);
    // Local pointers: the stores below could otherwise alias the writer's vectors.
    const uint64_t *codeWords = w.codeWords.data(), *baseWords = w.baseWords.data();
    uint32_t count = 0;
    for (uint32_t k = 0; k < wordCount; ++k) {
      const uint64_t codes = swapped ? words::SwapHomozygousFields(codeWords[k]) : codeWords[k];
      const uint64_t t = codes ^ baseWords[k];
      uint64_t differ = (t | t >> 1) & words::kLowBits;
      if (k + 1 == wordCount) differ &= words::LastWordFields(w.sampleCount);
      for (; differ != 0; differ &= differ - 1) {
        const uint32_t bit = lanes::LowestBit(differ);
        samples[count] = k * words::kCodesPerWord + bit / 2;
        values[count] = static_cast<uint8_t>((codes >> bit) & 3);
        ++count;
      }
    }
    return count;
  }

  static void SaveBase(PgenWriter &w) {
    const uint32_t wordCount = words::WordCount(w.sampleCount);
    w.baseWords.assign(w.codeWords.begin(), w.codeWords.begin() + wordCount);
  }

  static constexpr auto AppendDifflist = korvane::AppendDifflist;
};

}  // namespace

void SetCompactMode(PgenWriter &w, bool compact) {
  w.compact = compact;
  w.hasBase = false;
}

uint8_t EncodeMainTrackCompact(PgenWriter &w, const CodeTally *tally) {
  const PackedCodesScope packed(w);
  return EncodeMainTrackCompactWith<WordLoops>(
      w, [tally](PgenWriter &writer) { return EncodeOwnMainTrackFromWords(writer, tally); });
}

}  // namespace korvane
