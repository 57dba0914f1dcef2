// Decoding the variant records of a genotype file (.pgen of storage mode 0x10, or
// a PLINK 1 .bed body), checking every record as it is decoded: a record must be
// consumed exactly to its length, every varint, sample index, group size and
// allele code must be in range and in order, padding bits must be zero, and a
// record stored against an earlier one must differ from it where it says so.
// A damaged record is refused with Failure(kDamagedSource) naming the file, the
// variant (number and ID) and what is wrong.
//
// Records are read a run of variants at a time into one reused buffer; all
// per-sample buffers are sized when the reader opens and reused for every variant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "read/pgen_header.h"
#include "read/source_file.h"

namespace korvane {

class PgenReader {
 public:
  // The ID of a 0-based variant for messages, or "" where none is known.
  using VariantNamer = std::function<std::string(uint32_t variant)>;

  // Opens `path` and reads its index (see ReadPgenIndex). `alleleCounts` (one per
  // variant, copied) gives the allele count of each variant; null treats every
  // variant as biallelic, and a multiallelic track then reads as damage.
  PgenReader(const std::string &path, uint32_t variantCount, uint32_t sampleCount,
             const int32_t *alleleCounts, bool plink1 = false, VariantNamer namer = {});

  const PgenIndex &Index() const { return index_; }
  uint32_t SampleCount() const { return index_.sampleCount; }
  int AlleleCount(uint32_t variant) const { return alleleCounts_[variant]; }

  // The samples every output holds, 0-based and in output order, none twice;
  // an empty selection returns every sample in file order.
  void SelectSamples(const std::vector<uint32_t> &samples);
  size_t OutputCount() const { return outputCount_; }

  // Decodes variant `variant` (0-based) and checks its record. `runEnd`, when
  // above `variant`, is the end of the consecutive variants the caller reads next:
  // their records are read from the file together.
  void Load(uint32_t variant, uint32_t runEnd = 0);
  uint32_t Loaded() const { return loaded_; }

  // Outputs of the loaded variant, one entry per output sample (OutputCount()).
  // Copies of alternate allele `allele` (1 the first ALT) per sample, `missing`
  // where the call is missing.
  void AlleleCopies(int allele, int32_t missing, int32_t *out) const;
  // The ALT dosage where the record's dosage track holds one, else the hardcall
  // (copies of the first ALT); `missing` where neither is known.
  void Dosages(double missing, double *out) const;
  // How many file samples the loaded variant's dosage track lists (0: no track),
  // and visit(sample, units) for each of them, 0-based and ascending, units
  // kMissingUnits where missing. The whole track, whatever the selection.
  static constexpr uint16_t kMissingUnits = 0xFFFF;
  size_t DosageCount() const { return dosageCount_; }
  template <class Visit>
  void ForEachDosage(Visit &&visit) const;
  // With `skip`, the phased-dosage track of a record is checked and passed over
  // (its dosages are read unphased); without, such a record is refused.
  void SkipPhasedDosages(bool skip) { skipPhasedDosages_ = skip; }
  // Two allele indices per sample (`missing` twice for a missing call): in
  // haplotype order where the call is phased (then `phased` is 1), else the
  // smaller first (`phased` 0). `phased` may be null.
  void AllelePairs(int32_t missing, int32_t *pairs, int32_t *phased);
  // The loaded variant's calls as the container stores them: two allele-index
  // bytes per output sample (-1 for a missing allele), a phased call in haplotype
  // order and any other with its alternate alleles first (the smaller first), then
  // the reference allele; and a flag byte per sample, 1 where the call is phased.
  void StoredSlots(int8_t *slots, uint8_t *phased);

  // The loaded variant's record as stored in the file (Index().RecordLength()
  // bytes, valid until the next Load), and how many of its bytes the main track
  // takes: what a copy of the record into another file needs.
  const uint8_t *LoadedRecord() const {
    return buffer_.data() + (index_.recordStarts[loaded_] - index_.recordStarts[bufferFirst_]);
  }
  size_t LoadedMainTrackBytes() const { return mainTrackBytes_; }
  // How many bytes of records one read of the file takes at most (a record
  // larger than that is read whole). A pass that copies what it reads does best
  // with a buffer that stays in the processor's cache.
  void SetRunBytes(size_t bytes) { runBytes_ = bytes; }
  // Whether the record of `variant` is in the read buffer: loading it reads
  // nothing, and the records loaded since the buffer was filled stay where
  // LoadedRecord() gave them.
  bool Buffers(uint32_t variant) const { return variant >= bufferFirst_ && variant < bufferEnd_; }

 private:
  struct Cursor;

  // Decodes the main track of `variant` from `record` into `codes` (one code per
  // file sample); returns the bytes it took.
  size_t DecodeMainTrack(uint32_t variant, const uint8_t *record, size_t length, uint8_t *codes);
  // The main track of `variant` straight into `out`, the codes of the output
  // samples (a selection is set), with every check DecodeMainTrack makes; a record
  // of form 2 or 3 from the selected codes of its base and its difflist. Returns
  // the bytes it took.
  size_t DecodeSelectedMainTrack(uint32_t variant, const uint8_t *record, size_t length,
                                 uint8_t *out);
  void DecodeMultiallelicTrack(Cursor &cursor);
  void DecodePhaseTrack(Cursor &cursor);
  // Checks the dosage track and keeps where its parts lie in the record (the
  // values are converted only when they are asked for).
  void DecodeDosageTrack(Cursor &cursor, uint8_t type);
  // Units of listed sample j (in track order).
  uint16_t ListedUnits(size_t j) const {
    return static_cast<uint16_t>(dosageValues_[2 * j] | dosageValues_[2 * j + 1] << 8);
  }
  void SkipPhasedDosageTrack(Cursor &cursor, uint8_t type);
  // The record of `variant`, and those up to `runEnd`; `selected` says which
  // cache of base codes a record of form 2 or 3 there will use.
  const uint8_t *Record(uint32_t variant, uint32_t runEnd, bool selected);
  // The base of a record of form 2 or 3 at `variant`.
  uint32_t BaseOf(uint32_t variant) const;
  // The record of `base`, from the buffer or read on its own.
  const uint8_t *BaseRecord(uint32_t base);
  // The codes of the base of a record of form 2 or 3 at `variant`: of every file
  // sample, or of the output samples only.
  const uint8_t *BaseCodes(uint32_t variant);
  const uint8_t *SelectedBaseCodes(uint32_t variant);
  void ClearTracks();
  [[noreturn]] void Damaged(uint32_t variant, const char *format, ...) const
      __attribute__((format(printf, 3, 4)));
  uint32_t SampleOf(size_t output) const {
    return selection_.empty() ? static_cast<uint32_t>(output) : selection_[output];
  }

  PgenIndex index_;
  std::unique_ptr<SourceFile> file_;
  std::vector<int32_t> alleleCounts_;
  VariantNamer namer_;
  uint32_t indexBytes_ = 1;  // width of a sample index in difflists

  std::vector<uint32_t> selection_;
  std::vector<int32_t> outputOf_;  // per file sample: its output position, or -1
  std::vector<uint32_t> selectedBefore_;  // per file sample: selected samples before it
  size_t outputCount_ = 0;

  size_t runBytes_ = size_t(1) << 22;
  // Records of variants [bufferFirst_, bufferEnd_) are in buffer_.
  std::vector<uint8_t> buffer_;
  uint32_t bufferFirst_ = 0, bufferEnd_ = 0;
  std::vector<uint8_t> baseRecord_;

  uint32_t loaded_ = UINT32_MAX;
  size_t mainTrackBytes_ = 0;
  bool selectedOnly_ = false;     // the loaded variant's codes are in outputCodes_ only
  std::vector<uint8_t> codes_;        // per file sample
  std::vector<uint8_t> outputCodes_;  // per output sample
  std::vector<uint8_t> outputStates_;  // phase states per output sample
  std::vector<uint8_t> base_;         // codes of variant baseVariant_
  uint32_t baseVariant_ = UINT32_MAX;
  std::vector<uint8_t> selectedBase_;  // codes of variant selectedBaseVariant_ per output sample
  uint32_t selectedBaseVariant_ = UINT32_MAX;

  // Tracks beyond the main track, per file sample; only the samples in the
  // touched lists hold anything.
  std::vector<uint8_t> altLow_, altHigh_;  // alleles of calls beyond "0/1" and "1/1"
  std::vector<uint8_t> hasAlleles_;
  std::vector<uint32_t> alleleSamples_;
  std::vector<uint8_t> phaseState_;  // 1 phased as stored (low first), 2 high first
  bool phaseLoaded_ = false;          // phaseState_ holds the loaded variant's phase
  // The loaded variant's dosage track, in the record buffer: which samples it
  // lists (every one, a bit per sample, or the list dosageList_), and their
  // little-endian 16-bit units in sample order.
  enum class DosageForm { kNone, kEvery, kBits, kList };
  DosageForm dosageForm_ = DosageForm::kNone;
  const uint8_t *dosageBits_ = nullptr;
  const uint8_t *dosageValues_ = nullptr;
  size_t dosageCount_ = 0;
  std::vector<uint32_t> dosageList_;
  bool skipPhasedDosages_ = false;
  std::vector<uint32_t> scratch_;  // samples of one code
  std::vector<int32_t> pairScratch_, phasedScratch_;  // StoredSlots of multiallelic calls
};

template <class Visit>
void PgenReader::ForEachDosage(Visit &&visit) const {
  switch (dosageForm_) {
    case DosageForm::kNone:
      return;
    case DosageForm::kEvery:
      for (uint32_t s = 0; s < index_.sampleCount; ++s) visit(s, ListedUnits(s));
      return;
    case DosageForm::kList:
      for (size_t j = 0; j < dosageList_.size(); ++j) visit(dosageList_[j], ListedUnits(j));
      return;
    case DosageForm::kBits: {
      size_t j = 0;
      for (uint32_t first = 0; first < index_.sampleCount; first += 8)
        for (unsigned bits = dosageBits_[first / 8]; bits != 0; bits &= bits - 1)
          visit(first + uint32_t(__builtin_ctz(bits)), ListedUnits(j++));
      return;
    }
  }
}

}  // namespace korvane
