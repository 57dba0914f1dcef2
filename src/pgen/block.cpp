// Block intake: classifies every call of a variant into the per-sample codes and
// flags and the multiallelic lists, has the record encoded and appends it.
#include <stdexcept>

#include "pgen/pgen_writer.h"

namespace korvane {

namespace {

constexpr uint8_t kMissingAllele = 255;

// Fills the per-sample state and the lists of one variant from its 2 * sampleCount
// allele bytes. Throws on an allele index not below alleleCount.
void ClassifyVariant(PgenWriter &w, const uint8_t *alleles, const uint8_t *phase,
                     uint32_t alleleCount, bool haploid) {
  uint8_t *codes = w.genoCodes.data();
  uint8_t *het = w.hetFlags.data();
  uint8_t *phasedFlags = w.phasedFlags.data();
  uint8_t *phaseBits = w.phaseBits.data();
  const uint32_t n = w.sampleCount;
  for (uint32_t s = 0; s < n; ++s) {
    uint32_t a = alleles[2 * s], b = alleles[2 * s + 1];
    codes[s] = 3, het[s] = 0, phasedFlags[s] = 0, phaseBits[s] = 0;
    if (a == kMissingAllele || b == kMissingAllele) {
      // A half-missing call is the homozygous call of its present allele when
      // haploid, and missing otherwise.
      if (!haploid || a == b) continue;
      if (a == kMissingAllele) a = b; else b = a;
    }
    if (a >= alleleCount || b >= alleleCount)
      throw std::runtime_error("Invalid allele index in the genotypes.");
    if (a == b) {
      codes[s] = a == 0 ? 0 : 2;
      if (a >= 2) {
        w.altPairSamples.push_back(s);
        w.altPairLow.push_back(uint8_t(a));
        w.altPairHigh.push_back(uint8_t(a));
      }
      continue;
    }
    het[s] = 1;
    phaseBits[s] = a > b;
    phasedFlags[s] = phase != nullptr && phase[s] != 0;
    if (a == 0 || b == 0) {
      codes[s] = 1;
      const uint32_t k = a + b;
      if (k >= 2) {
        w.altXSamples.push_back(s);
        w.altXAlleles.push_back(uint8_t(k));
      }
    } else {
      codes[s] = 2;
      w.altPairSamples.push_back(s);
      w.altPairLow.push_back(uint8_t(a < b ? a : b));
      w.altPairHigh.push_back(uint8_t(a < b ? b : a));
    }
  }
}

}  // namespace

void PgenWriter::WriteBlock(const uint8_t *genotype, const uint8_t *phase, const int *alleleCounts,
                            uint32_t nVar, bool haploid) {
  if (file == nullptr) throw std::runtime_error("The PGEN writer has been closed.");
  if (writeFailed) throw std::runtime_error(kBrokenFileMessage);
  const uint64_t genotypeStride = 2 * uint64_t(sampleCount);
  for (uint32_t v = 0; v < nVar; ++v) {
    if (variantsWritten >= variantCount) throw std::runtime_error("More variants than expected.");
    const int alleleCount = alleleCounts[v];
    if (alleleCount < 1 || uint32_t(alleleCount) > maxAlleles)
      throw std::runtime_error("Invalid number of alleles.");

    altXSamples.clear(), altXAlleles.clear();
    altPairSamples.clear(), altPairLow.clear(), altPairHigh.clear();
    ClassifyVariant(*this, genotype + v * genotypeStride,
                    phase != nullptr ? phase + uint64_t(v) * sampleCount : nullptr,
                    uint32_t(alleleCount), haploid);

    uint8_t type = EncodeMainTrack();
    if (AppendMultiallelicTrack(uint32_t(alleleCount))) type |= 8;
    if (phased && AppendPhaseTrack()) type |= 16;

    const uint64_t len = recordBuf.size();
    if (len > maxRecordLen) throw std::runtime_error("Internal error: variant record is too long.");
    if (variantsWritten % kVariantsPerBlock == 0) blockOffsets.push_back(fileOffset);
    if (len > 0 && std::fwrite(recordBuf.data(), 1, len, file) != len) {
      writeFailed = true;
      throw std::runtime_error("Fail to write the PGEN file.");
    }
    fileOffset += len;
    recordTypes.push_back(type);
    for (uint32_t i = 0; i < recLenBytes; ++i) recordLens.push_back(uint8_t(len >> (8 * i)));
    ++variantsWritten;
  }
}

}  // namespace korvane
