// Dosage track of a PGEN variant record (see dosage_track.h), and the writer's
// dosage mode and dosage records.
#include "pgen/dosage_track.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "host/failure.h"
#include "pgen/allele_codes.h"
#include "pgen/byte_lanes.h"
#include "pgen/track_encoders.h"


namespace korvane {

namespace {

// A sample-index list is written when fewer samples than this carry a dosage.
uint32_t DosageListLimit(uint32_t sampleCount) { return sampleCount / 9; }

void AppendUnits(std::vector<uint8_t> &out, const uint16_t *units, uint32_t count) {
  const size_t start = out.size();
  out.resize(start + 2 * size_t(count));
  uint8_t *p = out.data() + start;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::memcpy(p, units, 2 * size_t(count));
#else
  for (uint32_t j = 0; j < count; ++j) {
    p[2 * j] = static_cast<uint8_t>(units[j]);
    p[2 * j + 1] = static_cast<uint8_t>(units[j] >> 8);
  }
#endif
}

[[noreturn]] void ThrowWriteFailure() {
  const int reason = errno;
  lastWriterErrno = reason;
  throw Failure(FailureKind::kFileSystem, "Fail to write the PGEN file.", reason);
}

}  // namespace

uint8_t AppendDosageTrack(std::vector<uint8_t> &out, const uint8_t *carriers,
                          const uint16_t *units, uint32_t count, uint32_t sampleCount,
                          uint32_t sampleIndexBytes, uint32_t *samples) {
  if (count == 0) return 0;
  const size_t bitArrayBytes = (size_t(sampleCount) + 7) / 8;
  uint8_t type = kDosageDenseType;
  if (count < DosageListLimit(sampleCount)) {
    // Few carriers: their indices, from the bit array a 64-bit word at a time.
    uint32_t listed = 0;
    for (size_t at = 0; at < bitArrayBytes; at += 8) {
      uint8_t word[8] = {0};
      std::memcpy(word, carriers + at, bitArrayBytes - at < 8 ? bitArrayBytes - at : 8);
      for (uint64_t bits = lanes::LoadLE64(word); bits != 0; bits &= bits - 1)
        samples[listed++] = uint32_t(8 * at) + lanes::LowestBit(bits);
    }
    AppendDifflist(out, samples, nullptr, count, sampleIndexBytes);
    type = kDosageListType;
  } else if (count < sampleCount) {
    out.insert(out.end(), carriers, carriers + bitArrayBytes);
    type = kDosageBitArrayType;
  }
  AppendUnits(out, units, count);
  return type;
}

uint8_t AppendDosageTrack(PgenWriter &w) {
  if (w.dosageCount == 0) return 0;
  // Bits 5 and 6 must never reach a header that stores 4-bit record types.
  if (!w.dosage) throw std::runtime_error("Internal error: a dosage track without dosage mode.");
  if (w.dosageSamples.size() < w.sampleCount) w.dosageSamples.resize(w.sampleCount);
  ++w.nDosageRecords;
  return AppendDosageTrack(w.recordBuf, w.dosageCarriers.data(), w.dosageValues.data(),
                           w.dosageCount, w.sampleCount, w.sampleIndexBytes,
                           w.dosageSamples.data());
}

namespace {

// One sample: its code, its carrier bit (in bytes already zero), and its value, which
// is always written but kept only when the sample carries a dosage.
inline void ClassifyOne(uint32_t s, uint32_t u, uint8_t *codes, uint8_t *carriers,
                        uint16_t *values, uint32_t &listed) {
  const uint32_t missing = u == kMissingDosageUnits;
  const uint32_t nearest = (u + kDosageUnitsPerAllele / 2) / kDosageUnitsPerAllele;
  const uint32_t whole = nearest * kDosageUnitsPerAllele;
  const uint32_t distance = u > whole ? u - whole : whole - u;
  codes[s] = static_cast<uint8_t>(
      (missing | (distance > kHardcallToleranceUnits)) ? kMissingCode : nearest);
  const uint32_t carries = (missing ^ 1) & (distance != 0);
  carriers[s / 8] |= static_cast<uint8_t>(carries << (s % 8));
  values[listed] = static_cast<uint16_t>(u);
  listed += carries;
}

#if defined(__SSE2__)
// Codes of 8 samples' units in 16-bit lanes; carries gets the lanes that carry a dosage.
inline __m128i LaneCodes(__m128i u, __m128i &carries) {
  const __m128i missing = _mm_cmpeq_epi16(u, _mm_set1_epi16(-1));
  // Units are at most 32768 here, so u + 8192 does not wrap (a missing lane is masked).
  const __m128i nearest = _mm_srli_epi16(_mm_add_epi16(u, _mm_set1_epi16(8192)), 14);
  const __m128i whole = _mm_slli_epi16(nearest, 14);
  const __m128i distance = _mm_or_si128(_mm_subs_epu16(u, whole), _mm_subs_epu16(whole, u));
  const __m128i far = _mm_or_si128(
      missing, _mm_cmpgt_epi16(distance, _mm_set1_epi16(int16_t(kHardcallToleranceUnits))));
  carries = _mm_andnot_si128(_mm_or_si128(missing, _mm_cmpeq_epi16(distance, _mm_setzero_si128())),
                             _mm_set1_epi16(-1));
  return _mm_or_si128(_mm_andnot_si128(far, nearest), _mm_and_si128(far, _mm_set1_epi16(3)));
}
#endif

}  // namespace

void ClassifyDosageUnits(PgenWriter &w, const uint16_t *units) {
  const uint32_t n = w.sampleCount;
  const size_t carrierBytes = (size_t(n) + 7) / 8;
  if (w.dosageCarriers.size() < carrierBytes) w.dosageCarriers.resize(carrierBytes);
  if (w.dosageValues.size() < n) w.dosageValues.resize(n);
  uint8_t *codes = w.genoCodes.data();
  uint8_t *carriers = w.dosageCarriers.data();
  uint16_t *values = w.dosageValues.data();
  uint32_t listed = 0;
  uint32_t s = 0;
#if defined(__SSE2__)
  // 16 samples at a time; runs where no sample or every sample carries a dosage (the
  // common cases of imputed data) keep their values without a loop over their samples.
  for (; n - s >= 16; s += 16) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(units + s));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(units + s + 8));
    __m128i carriesLow, carriesHigh;
    const __m128i codesLow = LaneCodes(low, carriesLow);
    const __m128i codesHigh = LaneCodes(high, carriesHigh);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(codes + s), _mm_packus_epi16(codesLow, codesHigh));
    const uint32_t carrying =
        uint32_t(_mm_movemask_epi8(_mm_packs_epi16(carriesLow, carriesHigh)));
    carriers[s / 8] = static_cast<uint8_t>(carrying);
    carriers[s / 8 + 1] = static_cast<uint8_t>(carrying >> 8);
    if (carrying == 0) continue;
    if (carrying == 0xFFFF) {
      _mm_storeu_si128(reinterpret_cast<__m128i *>(values + listed), low);
      _mm_storeu_si128(reinterpret_cast<__m128i *>(values + listed + 8), high);
      listed += 16;
      continue;
    }
    for (uint32_t bits = carrying; bits != 0; bits &= bits - 1)
      values[listed++] = units[s + uint32_t(__builtin_ctz(bits))];
  }
#endif
  std::memset(carriers + s / 8, 0, carrierBytes - s / 8);
  for (; s < n; ++s) ClassifyOne(s, units[s], codes, carriers, values, listed);
  w.dosageCount = listed;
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
