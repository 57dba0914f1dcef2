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
    return words::CollectBaseDiffs(w.codeWords.data(), w.baseWords.data(), w.sampleCount,
                                   swapped, samples, values);
  }

  static void SaveBase(PgenWriter &w) {
    const uint32_t wordCount = words::WordCount(w.sampleCount);
    w.baseWords.assign(w.codeWords.begin(), w.codeWords.begin() + wordCount);
  }

  static constexpr auto AppendDifflist = korvane::AppendDifflist;
};

// The smallest size the main track from the own codes can have, from the counts alone:
// a tried form that is not kept gives way to the 2-bit array.
uint64_t OwnFormSizeFloor(const OwnFormPlan &plan, uint32_t n, uint32_t width) {
  const uint64_t plain = (n + 3) / 4;
  uint64_t floor = plain;
  if (plan.tryDifflist) floor = DifflistSizeFloor(plan.diff, width);
  if (plan.tryOneBit) floor = 1 + (uint64_t(n) + 7) / 8 + DifflistSizeFloor(plan.rare, width);
  return floor < plain ? floor : plain;
}

// The lists against the base (form 2, then 3) that are smaller than `bound`, the
// smaller into recordBuf; returns its form, or 0 when neither is.
uint8_t BaseDiffBelow(PgenWriter &w, const BaseDiffCounts &counts, uint64_t bound) {
  const uint32_t n = w.sampleCount;
  if (w.diffSamples.size() < n + words::kListSlack) w.diffSamples.resize(n + words::kListSlack);
  if (w.diffValues.size() < n + words::kListSlack) w.diffValues.resize(n + words::kListSlack);
  uint8_t form = 0;
  for (const bool swapped : {false, true}) {
    const uint32_t count = swapped ? counts.swapped : counts.plain;
    if (form != 0) bound = w.recordBuf.size();
    if (count > n / 8 || DifflistSizeFloor(count, w.sampleIndexBytes) >= bound) continue;
    const uint32_t listed =
        WordLoops::CollectBaseDiffs(w, swapped, w.diffSamples.data(), w.diffValues.data());
    w.baseDiffBuf.clear();
    WordLoops::AppendDifflist(w.baseDiffBuf, w.diffSamples.data(), w.diffValues.data(), listed,
                              w.sampleIndexBytes);
    if (w.baseDiffBuf.size() < bound) {
      w.recordBuf.swap(w.baseDiffBuf);
      form = swapped ? kFormSwappedBaseDiff : kFormBaseDiff;
    }
  }
  return form;
}

}  // namespace

void SetCompactMode(PgenWriter &w, bool compact) {
  w.compact = compact;
  w.hasBase = false;
}

// The forms of EncodeMainTrackCompactWith, which the reference runs as it stands: the
// smallest wins, the own form on a tie, form 2 before form 3. Here a list against the
// base is tried first against the smallest size the own form can have, so that the
// own form is not written at all when such a list is smaller.
uint8_t EncodeMainTrackCompact(PgenWriter &w, const CodeTally *tally) {
  const PackedCodesScope packed(w);
  const uint32_t n = w.sampleCount;
  const bool againstBase = w.hasBase && w.variantsWritten % kVariantsPerBlock != 0;
  BaseDiffCounts diffs;
  if (againstBase) {
    uint32_t counts[4];
    if (tally != nullptr) {
      for (int c = 0; c < 4; ++c) counts[c] = tally->counts[c];
    } else {
      words::CountCodes(w.codeWords.data(), n, counts);
    }
    const uint64_t ownFloor = OwnFormSizeFloor(PlanOwnForm(counts, n), n, w.sampleIndexBytes);
    diffs = WordLoops::CountBaseDiffs(w);
    const uint8_t form = BaseDiffBelow(w, diffs, ownFloor);
    if (form != 0) {
      ++w.nBaseDiffRecords;
      return form;
    }
  }

  const uint32_t plainCount = w.nPlainRecords, oneBitCount = w.nOneBitRecords,
                 difflistCount = w.nDifflistRecords;
  const uint8_t ownType = EncodeOwnMainTrackFromWords(w, tally);
  // No list is shorter than one byte, so a one-byte own form is not compared at all.
  if (againstBase && w.recordBuf.size() > 1) {
    const uint8_t form = BaseDiffBelow(w, diffs, w.recordBuf.size());
    if (form != 0) {
      w.nPlainRecords = plainCount;
      w.nOneBitRecords = oneBitCount;
      w.nDifflistRecords = difflistCount;
      ++w.nBaseDiffRecords;
      return form;
    }
  }
  WordLoops::SaveBase(w);
  w.hasBase = true;
  return ownType;
}

}  // namespace korvane
