// Block intake: classifies every call of a variant into the per-sample codes and
// flags and the multiallelic lists, has the record encoded and appends it.
//
// Biallelic calls (alleles 0, 1 and missing) are classified 16 at a time without a
// branch per call; a run of 16 that holds any other allele byte, and the last calls of
// a variant, go through the per-call classification, which also has no data-dependent
// branch: every call writes its list entries and the lists advance only for the
// entries that belong.
#include <algorithm>
#include <cerrno>
#include <stdexcept>

#if defined(__linux__)
#include <fcntl.h>
#endif

#include "host/failure.h"
#include "pgen/byte_lanes.h"
#include "pgen/code_words.h"
#include "pgen/variant_record.h"

namespace korvane {

namespace {

constexpr uint32_t kCallsPerRun = 16;

struct VariantCalls {
  const uint8_t *alleles;
  const uint8_t *phase;  // may be null
  uint32_t alleleCount;
  bool haploid;
  bool keepPhase;  // fill hetFlags, phasedFlags and phaseBits
  uint8_t *codes, *het, *phasedFlags, *phaseBits;
  uint32_t *altXSamples, *altPairSamples;
  uint8_t *altXAlleles, *altPairLow, *altPairHigh;
  uint32_t altXCount = 0, altPairCount = 0;
  bool invalid = false;  // some call has an allele index not below alleleCount
};

void ClassifyCall(VariantCalls &v, uint32_t s) {
  uint32_t a = v.alleles[2 * s], b = v.alleles[2 * s + 1];
  if (v.haploid) {
    // A half-missing call is the homozygous call of its present allele.
    const uint32_t first = a;
    a = a == kMissingByte ? b : a;
    b = b == kMissingByte ? first : b;
  }
  const uint32_t missing = (a == kMissingByte) | (b == kMissingByte);
  const uint32_t present = missing ^ 1;
  const uint32_t low = a < b ? a : b, high = a < b ? b : a;
  v.invalid |= present & (high >= v.alleleCount);
  v.codes[s] = static_cast<uint8_t>((3 * missing) | (present * ((low != 0) + (high != 0))));
  if (v.keepPhase) {
    const uint32_t het = present & (a != b);
    v.het[s] = static_cast<uint8_t>(het);
    v.phaseBits[s] = static_cast<uint8_t>(het & (a > b));
    v.phasedFlags[s] = static_cast<uint8_t>(het & (v.phase != nullptr && v.phase[s] != 0));
  }
  v.altXSamples[v.altXCount] = s;
  v.altXAlleles[v.altXCount] = static_cast<uint8_t>(high);
  v.altXCount += present & (low == 0) & (high >= 2);
  v.altPairSamples[v.altPairCount] = s;
  v.altPairLow[v.altPairCount] = static_cast<uint8_t>(low);
  v.altPairHigh[v.altPairCount] = static_cast<uint8_t>(high);
  v.altPairCount += present & (low != 0) & (high >= 2);
}

#if defined(__SSE2__)

// Codes of 8 calls held as 16-bit lanes (first allele in the low byte), each allele
// byte 0, 1 or 255: the number of 1 alleles, or 3 when either allele is missing.
inline __m128i LaneCodes(__m128i calls, __m128i second, __m128i missing) {
  const __m128i one = _mm_set1_epi16(1);
  const __m128i alt = _mm_add_epi16(_mm_and_si128(calls, one), _mm_and_si128(second, one));
  return _mm_or_si128(alt, _mm_and_si128(missing, _mm_set1_epi16(3)));
}

// Classifies calls s to s + 15 if every allele byte (after the haploid rule) is 0, 255
// or, with two alleles or more, 1; returns false without a useful result otherwise.
bool ClassifyBiallelicRun(VariantCalls &v, uint32_t s, __m128i byteLimit) {
  __m128i calls[2];
  __m128i outside = _mm_setzero_si128();
  for (int half = 0; half < 2; ++half) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(v.alleles + 2 * s + 16 * half));
    if (v.haploid) {
      const __m128i swapped = _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));
      const __m128i gap = _mm_cmpeq_epi8(x, _mm_set1_epi8(-1));
      x = _mm_or_si128(_mm_andnot_si128(gap, x), _mm_and_si128(gap, swapped));
    }
    // byte + 1 wraps 255 to 0: the allowed bytes become 0 to byteLimit.
    outside = _mm_or_si128(outside, _mm_subs_epu8(_mm_add_epi8(x, _mm_set1_epi8(1)), byteLimit));
    calls[half] = x;
  }
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(outside, _mm_setzero_si128())) != 0xFFFF) return false;

  __m128i codes[2], het[2];
  const __m128i one = _mm_set1_epi16(1);
  for (int half = 0; half < 2; ++half) {
    const __m128i x = calls[half];
    const __m128i second = _mm_srli_epi16(x, 8);
    const __m128i missing = _mm_srai_epi16(_mm_or_si128(x, _mm_slli_epi16(x, 8)), 15);
    codes[half] = LaneCodes(x, second, missing);
    het[half] = _mm_andnot_si128(missing, _mm_and_si128(_mm_xor_si128(x, second), one));
  }
  _mm_storeu_si128(reinterpret_cast<__m128i *>(v.codes + s), _mm_packus_epi16(codes[0], codes[1]));
  if (v.keepPhase) {
    const __m128i hetBytes = _mm_packus_epi16(het[0], het[1]);
    // Of a heterozygous biallelic call, the first allele is the larger when it is 1.
    const __m128i firstAlt = _mm_packus_epi16(_mm_and_si128(het[0], calls[0]),
                                              _mm_and_si128(het[1], calls[1]));
    __m128i phased = _mm_setzero_si128();
    if (v.phase != nullptr) {
      const __m128i flags = _mm_loadu_si128(reinterpret_cast<const __m128i *>(v.phase + s));
      phased = _mm_andnot_si128(_mm_cmpeq_epi8(flags, _mm_setzero_si128()), hetBytes);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(v.het + s), hetBytes);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(v.phaseBits + s), firstAlt);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(v.phasedFlags + s), phased);
  }
  return true;
}

#endif

// Classifies the variant into genoCodes and the lists; returns whether it also packed
// the codes into codeWords (the AVX2 build does so as it goes, for a writer without
// phase and calls without the haploid rule).
bool ClassifyVariantCalls(PgenWriter &w, const uint8_t *alleles, const uint8_t *phase,
                          uint32_t alleleCount, bool haploid) {
  const uint32_t n = w.sampleCount;
  if (w.callListSamples.size() < 2 * size_t(n)) w.callListSamples.resize(2 * size_t(n));
  if (w.callListAlleles.size() < 3 * size_t(n)) w.callListAlleles.resize(3 * size_t(n));
  VariantCalls v;
  v.alleles = alleles;
  v.phase = phase;
  v.alleleCount = alleleCount;
  v.haploid = haploid;
  v.keepPhase = w.phased;  // only the phase track reads the three flag vectors
  v.codes = w.genoCodes.data();
  v.het = w.hetFlags.data();
  v.phasedFlags = w.phasedFlags.data();
  v.phaseBits = w.phaseBits.data();
  v.altXSamples = w.callListSamples.data();
  v.altPairSamples = v.altXSamples + n;
  v.altXAlleles = w.callListAlleles.data();
  v.altPairLow = v.altXAlleles + n;
  v.altPairHigh = v.altPairLow + n;

  const uint8_t byteLimit = alleleCount >= 2 ? 2 : 1;
  const bool packed = !v.keepPhase && !haploid && words::ActiveIsa() == words::Isa::kAvx2;
  uint32_t s = 0;
  if (packed) {
    // Runs of 32 biallelic calls become codes and code words at once; the others, and
    // the calls after the last run, are classified call by call and packed after.
    const uint32_t wordCount = words::WordCount(n);
    if (w.codeWords.size() < wordCount) w.codeWords.resize(wordCount);
    if (w.otherRuns.size() < wordCount) w.otherRuns.resize(wordCount);
    uint64_t *codeWords = w.codeWords.data();
    const uint32_t others = words::PackBiallelicCalls(alleles, n, byteLimit, v.codes, codeWords,
                                                      w.otherRuns.data());
    for (uint32_t r = 0; r < others; ++r) {
      const uint32_t first = w.otherRuns[r] * words::kCodesPerWord;
      for (uint32_t k = first; k < first + words::kCodesPerWord; ++k) ClassifyCall(v, k);
      words::PackCodes(v.codes + first, words::kCodesPerWord, codeWords + w.otherRuns[r]);
    }
    s = n / words::kCodesPerWord * words::kCodesPerWord;
    for (uint32_t k = s; k < n; ++k) ClassifyCall(v, k);
    if (s < n) words::PackCodes(v.codes + s, n - s, codeWords + wordCount - 1);
    s = n;
  }
#if defined(__SSE2__)
  const __m128i byteLimitLanes = _mm_set1_epi8(char(byteLimit));
  for (; n - s >= kCallsPerRun; s += kCallsPerRun) {
    if (!ClassifyBiallelicRun(v, s, byteLimitLanes))
      for (uint32_t k = s; k < s + kCallsPerRun; ++k) ClassifyCall(v, k);
  }
#endif
  for (; s < n; ++s) ClassifyCall(v, s);
  if (v.invalid) throw InvalidAlleleIndex();

  w.altXSamples.assign(v.altXSamples, v.altXSamples + v.altXCount);
  w.altXAlleles.assign(v.altXAlleles, v.altXAlleles + v.altXCount);
  w.altPairSamples.assign(v.altPairSamples, v.altPairSamples + v.altPairCount);
  w.altPairLow.assign(v.altPairLow, v.altPairLow + v.altPairCount);
  w.altPairHigh.assign(v.altPairHigh, v.altPairHigh + v.altPairCount);
  return packed;
}

}  // namespace

void ClassifyVariant(PgenWriter &w, const uint8_t *alleles, const uint8_t *phase,
                     uint32_t alleleCount, bool haploid) {
  ClassifyVariantCalls(w, alleles, phase, alleleCount, haploid);
}

uint8_t AssembleVariantRecord(PgenWriter &w, const uint8_t *alleles, const uint8_t *phase,
                              uint32_t alleleCount, bool haploid) {
  w.codeWordsReady = ClassifyVariantCalls(w, alleles, phase, alleleCount, haploid);
  uint8_t type = w.EncodeMainTrack();
  if (w.AppendMultiallelicTrack(alleleCount)) type |= 8;
  if (w.phased && w.AppendPhaseTrack()) type |= 16;
  return type;
}

void PgenWriter::WriteBlock(const uint8_t *genotype, const uint8_t *phase, const int *alleleCounts,
                            uint32_t nVar, bool haploid) {
  if (file == nullptr) throw Failure(FailureKind::kInput, "The PGEN writer has been closed.");
  if (writeFailed) throw Failure(FailureKind::kFileSystem, kBrokenFileMessage);
  const uint64_t genotypeStride = 2 * uint64_t(sampleCount);
  for (uint32_t v = 0; v < nVar; ++v) {
    if (variantsWritten >= variantCount)
      throw Failure(FailureKind::kInput, "More variants than expected.");
    const int alleleCount = alleleCounts[v];
    if (alleleCount < 1 || uint32_t(alleleCount) > maxAlleles)
      throw Failure(FailureKind::kInput, "Invalid number of alleles.");

    const uint8_t type = AssembleVariantRecord(
        *this, genotype + v * genotypeStride,
        phase != nullptr ? phase + uint64_t(v) * sampleCount : nullptr, uint32_t(alleleCount),
        haploid);
    AppendRecord(type);
  }
}

}  // namespace korvane

namespace korvane {

// The codes are the variant's genotype codes already, so there is nothing to classify.
void PgenWriter::WriteGenotypeCodes(const uint8_t *codes, const int *alleleCounts,
                                    uint32_t nVar) {
  if (file == nullptr) throw Failure(FailureKind::kInput, "The PGEN writer has been closed.");
  if (writeFailed) throw Failure(FailureKind::kFileSystem, kBrokenFileMessage);
  for (uint32_t v = 0; v < nVar; ++v) {
    if (variantsWritten >= variantCount)
      throw Failure(FailureKind::kInput, "More variants than expected.");
    const int alleleCount = alleleCounts[v];
    if (alleleCount < 1 || uint32_t(alleleCount) > maxAlleles)
      throw Failure(FailureKind::kInput, "Invalid number of alleles.");
    std::copy(codes + uint64_t(v) * sampleCount, codes + uint64_t(v + 1) * sampleCount,
              genoCodes.begin());
    altXSamples.clear();
    altXAlleles.clear();
    altPairSamples.clear();
    altPairLow.clear();
    altPairHigh.clear();
    AppendRecord(EncodeMainTrack());
  }
}

void PgenWriter::WriteTalliedCodes(int alleleCount, const CodeTally &codeTally) {
  if (file == nullptr) throw Failure(FailureKind::kInput, "The PGEN writer has been closed.");
  if (writeFailed) throw Failure(FailureKind::kFileSystem, kBrokenFileMessage);
  if (variantsWritten >= variantCount)
    throw Failure(FailureKind::kInput, "More variants than expected.");
  if (alleleCount < 1 || uint32_t(alleleCount) > maxAlleles)
    throw Failure(FailureKind::kInput, "Invalid number of alleles.");
  altXSamples.clear();
  altXAlleles.clear();
  altPairSamples.clear();
  altPairLow.clear();
  altPairHigh.clear();
  AppendRecord(EncodeMainTrack(&codeTally));
}

void PgenWriter::WritePackedCodes(int alleleCount, const CodeTally &codeTally) {
  if (file == nullptr) throw std::runtime_error("The PGEN writer has been closed.");
  if (writeFailed) throw std::runtime_error(kBrokenFileMessage);
  if (variantsWritten >= variantCount) throw std::runtime_error("More variants than expected.");
  if (alleleCount < 1 || uint32_t(alleleCount) > maxAlleles)
    throw std::runtime_error("Invalid number of alleles.");
  altXSamples.clear();
  altXAlleles.clear();
  altPairSamples.clear();
  altPairLow.clear();
  altPairHigh.clear();
  codeWordsReady = true;
  AppendRecord(EncodeMainTrack(&codeTally));
}

void PgenWriter::AppendRecord(uint8_t type) {
  const uint64_t len = recordBuf.size();
  if (len > maxRecordLen) throw std::runtime_error("Internal error: variant record is too long.");
  if (variantsWritten % kVariantsPerBlock == 0) blockOffsets.push_back(fileOffset);
  if (len > 0 && std::fwrite(recordBuf.data(), 1, len, file) != len) {
    writeFailed = true;
    lastWriterErrno = errno;  // the reason, for the R layer's message
    throw Failure(FailureKind::kFileSystem, "Fail to write the PGEN file.", lastWriterErrno);
  }
  fileOffset += len;
  if (fileOffset - writebackFrom >= kWritebackBytes) {
#if defined(__linux__)
    // The file is synced before it is published: writing it back while the next
    // records are encoded leaves that sync little to wait for. Only a hint, so its
    // result does not matter.
    sync_file_range(fileno(file), off64_t(writebackFrom), off64_t(fileOffset - writebackFrom),
                    SYNC_FILE_RANGE_WRITE);
#endif
    writebackFrom = fileOffset;
  }
  recordTypes.push_back(type);
  for (uint32_t i = 0; i < recLenBytes; ++i) recordLens.push_back(uint8_t(len >> (8 * i)));
  ++variantsWritten;
}

}  // namespace korvane
