// Dosage track of a PGEN variant record (see dosage_track.h), and the writer's
// dosage mode and dosage records.
#include "pgen/dosage_track.h"

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "host/failure.h"
#include "pgen/allele_codes.h"
#include "pgen/track_encoders.h"

namespace korvane {

namespace {

// A sample-index list is written when fewer samples than this carry a dosage.
uint32_t DosageListLimit(uint32_t sampleCount) { return sampleCount / 9; }

void AppendUnits(std::vector<uint8_t> &out, const uint16_t *units, uint32_t count) {
  const size_t start = out.size();
  out.resize(start + 2 * size_t(count));
  uint8_t *p = out.data() + start;
  for (uint32_t j = 0; j < count; ++j) {
    p[2 * j] = static_cast<uint8_t>(units[j]);
    p[2 * j + 1] = static_cast<uint8_t>(units[j] >> 8);
  }
}

[[noreturn]] void ThrowWriteFailure() {
  const int reason = errno;
  lastWriterErrno = reason;
  throw Failure(FailureKind::kFileSystem, "Fail to write the PGEN file.", reason);
}

}  // namespace

uint8_t AppendDosageTrack(std::vector<uint8_t> &out, const uint32_t *samples,
                          const uint16_t *units, uint32_t count, uint32_t sampleCount,
                          uint32_t sampleIndexBytes) {
  if (count == 0) return 0;
  uint8_t type = kDosageDenseType;
  if (count < DosageListLimit(sampleCount)) {
    AppendDifflist(out, samples, nullptr, count, sampleIndexBytes);
    type = kDosageListType;
  } else if (count < sampleCount) {
    const size_t start = out.size();
    out.resize(start + (size_t(sampleCount) + 7) / 8);  // zero-filled
    uint8_t *bits = out.data() + start;
    for (uint32_t j = 0; j < count; ++j)
      bits[samples[j] / 8] |= static_cast<uint8_t>(1u << (samples[j] % 8));
    type = kDosageBitArrayType;
  }
  AppendUnits(out, units, count);
  return type;
}

uint8_t AppendDosageTrack(PgenWriter &w) {
  if (w.dosageCount == 0) return 0;
  // Bits 5 and 6 must never reach a header that stores 4-bit record types.
  if (!w.dosage) throw std::runtime_error("Internal error: a dosage track without dosage mode.");
  ++w.nDosageRecords;
  return AppendDosageTrack(w.recordBuf, w.dosageSamples.data(), w.dosageValues.data(),
                           w.dosageCount, w.sampleCount, w.sampleIndexBytes);
}

void ClassifyDosageUnits(PgenWriter &w, const uint16_t *units) {
  const uint32_t n = w.sampleCount;
  if (w.dosageSamples.size() < n) w.dosageSamples.resize(n);
  if (w.dosageValues.size() < n) w.dosageValues.resize(n);
  uint8_t *codes = w.genoCodes.data();
  uint32_t *samples = w.dosageSamples.data();
  uint16_t *values = w.dosageValues.data();
  uint32_t counts[4] = {0, 0, 0, 0};
  uint32_t listed = 0;
  // Every sample writes its list entry; the list advances only past those that belong.
  for (uint32_t s = 0; s < n; ++s) {
    const uint32_t u = units[s];
    const uint32_t missing = u == kMissingDosageUnits;
    const uint32_t nearest = (u + kDosageUnitsPerAllele / 2) / kDosageUnitsPerAllele;
    const uint32_t whole = nearest * kDosageUnitsPerAllele;
    const uint32_t distance = u > whole ? u - whole : whole - u;
    const uint32_t code = (missing | (distance > kHardcallToleranceUnits)) ? kMissingCode : nearest;
    codes[s] = static_cast<uint8_t>(code);
    ++counts[code];
    samples[listed] = s;
    values[listed] = static_cast<uint16_t>(u);
    listed += (missing ^ 1) & (distance != 0);
  }
  w.dosageCount = listed;
  w.tally.valid = true;
  for (int c = 0; c < 4; ++c) w.tally.counts[c] = counts[c];
}

void SetDosageMode(PgenWriter &w, bool dosage) {
  if (w.file == nullptr) throw std::runtime_error("The PGEN writer has been closed.");
  if (w.dosage == dosage) return;
  if (!dosage || w.variantsWritten != 0)
    throw Failure(FailureKind::kInput,
                  "The dosage mode of a PGEN writer is turned on before its first variant.");
  const PgenLayout layout =
      ComputePgenLayout(w.sampleCount, w.variantCount, w.phased, w.maxAlleles, true);
  // The reserved region only grows: 8-bit record types and record lengths at least as wide.
  if (std::fseek(w.file, 0, SEEK_END) != 0) ThrowWriteFailure();
  static const uint8_t kZeros[4096] = {0};
  for (uint64_t left = layout.headerSize - w.headerSize; left > 0;) {
    const size_t piece = left < sizeof(kZeros) ? size_t(left) : sizeof(kZeros);
    if (std::fwrite(kZeros, 1, piece, w.file) != piece) ThrowWriteFailure();
    left -= piece;
  }
  if (std::fflush(w.file) != 0) ThrowWriteFailure();
  w.dosage = true;
  w.maxRecordLen = layout.maxRecordLen;
  w.recLenBytes = layout.recLenBytes;
  w.headerSize = layout.headerSize;
  w.fileOffset = layout.headerSize;
  w.recordLens.reserve(uint64_t(w.variantCount) * w.recLenBytes);
}

void PgenWriter::WriteDosageUnits(const uint16_t *units, int alleleCount) {
  if (file == nullptr) throw std::runtime_error("The PGEN writer has been closed.");
  if (writeFailed) throw std::runtime_error(kBrokenFileMessage);
  if (variantsWritten >= variantCount) throw std::runtime_error("More variants than expected.");
  if (alleleCount < 1 || uint32_t(alleleCount) > maxAlleles)
    throw std::runtime_error("Invalid number of alleles.");
  ClassifyDosageUnits(*this, units);
  if (alleleCount != 2 && dosageCount != 0)
    throw Failure(FailureKind::kInput, "Fractional dosages are for biallelic variants only.");
  altXSamples.clear();
  altXAlleles.clear();
  altPairSamples.clear();
  altPairLow.clear();
  altPairHigh.clear();
  // Main track, then the dosage track: a dosage record has no multiallelic or phase track.
  uint8_t type = EncodeMainTrack();
  type |= AppendDosageTrack(*this);
  AppendRecord(type);
}

}  // namespace korvane
