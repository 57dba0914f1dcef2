/*
 * Derives the field widths and the header size of a .pgen from the announced counts.
 * ComputePgenLayout adds up the worst case of each enabled track into one record bound, and
 * bytesFor turns that bound into the width of every stored record length. The bound must therefore
 * never be too small, while a loose one costs only header space.
 */
#include <stdexcept>

#include "host/failure.h"
#include "pgen/pgen_writer.h"

namespace korvane {

uint32_t bytesFor(uint64_t x) {
  if (x <= 0xFFu) return 1;
  if (x <= 0xFFFFu) return 2;
  if (x <= 0xFFFFFFu) return 3;
  return 4;
}

// Bytes the multiallelic track can take at most for an allele limit of 3 or more:
// the two sample sets with their format byte, plus the widest allele codes.
static uint64_t MaxMultiallelicBytes(uint64_t n, uint32_t sampleIndexBytes, uint32_t maxAlleles) {
  const uint64_t q2 = (n + 1) / 2, q4 = (n + 3) / 4, q8 = (n + 7) / 8, d = n / 9;
  const uint64_t setBytes = d + n / 32 + 6 + q8 + (sampleIndexBytes + 1) * ((d + 1) / 64 + 1);
  // Example: with 4 alleles an alt-X call has allele 2 or 3, one bit, and a pair other than 1/1 is
  // one of five, four bits. At 18 alleles a pair's allele has 17 possible values, so each takes a
  // whole byte.
  uint64_t altXCodes, altPairCodes;
  if (maxAlleles == 3) {
    altXCodes = 0, altPairCodes = q8;
  } else if (maxAlleles == 4) {
    altXCodes = q8, altPairCodes = q2;
  } else if (maxAlleles == 5) {
    altXCodes = q4, altPairCodes = q2;
  } else if (maxAlleles == 6) {
    altXCodes = q4, altPairCodes = n;
  } else if (maxAlleles <= 17) {
    altXCodes = q2, altPairCodes = n;
  } else if (maxAlleles == 18) {
    altXCodes = q2, altPairCodes = 2 * n;
  } else {
    altXCodes = n, altPairCodes = 2 * n;
  }
  return 2 * setBytes + 1 + altXCodes + altPairCodes;
}

PgenLayout ComputePgenLayout(uint32_t sampleCount, uint32_t variantCount, bool phased,
                             uint32_t maxAlleles, bool dosage) {
  PgenLayout layout;
  if (maxAlleles <= 1) maxAlleles = 2;
  if (maxAlleles > 255)
    throw Failure(FailureKind::kInput, "PLINK2 supports at most 255 alleles per variant.");
  layout.maxAlleles = maxAlleles;

  const uint64_t n = sampleCount, m = variantCount;
  // Sized by the count, not the largest index, so 256 samples already take 2 bytes.
  layout.sampleIndexBytes = bytesFor(n);
  uint64_t bound = (n + 3) / 4;
  if (maxAlleles >= 3) bound += MaxMultiallelicBytes(n, layout.sampleIndexBytes, maxAlleles);
  // The 2 spare bytes cover the leading bit put before the heterozygous calls' bits.
  if (phased) bound += 2 * ((n + 7) / 8) + 2;
  if (dosage) bound += (n + 7) / 8 + 2 * n;  // the bit array and every sample's dosage
  layout.maxRecordLen = bound;
  // Without these two tracks the bound stays near half the sample count and cannot reach the
  // limit.
  if ((maxAlleles >= 3 || dosage) && bound > 4294967294ull)
    throw Failure(FailureKind::kInput, "Too many samples for a PGEN variant record.");

  layout.recLenBytes = bytesFor(bound);
  layout.blockCount = (m + kVariantsPerBlock - 1) / kVariantsPerBlock;
  // Halving the total equals rounding per block, as only the last block can hold an odd count.
  layout.headerSize = 12 + 8 * layout.blockCount + m * layout.recLenBytes +
                      (phased || dosage ? m : (m + 1) / 2);
  return layout;
}

}  // namespace korvane
