#include "read/call_slice.h"

namespace korvane {

void StoreBiallelicCalls(const int32_t *codes, const int32_t *phasePresent,
                         const int32_t *source, size_t sampleCount, int32_t *slice,
                         int32_t *phaseFlags) {
  for (size_t r = 0; r < sampleCount; ++r) {
    const size_t i = source ? size_t(source[r]) : r;
    const int32_t first = codes[2 * i];
    const int32_t second = codes[2 * i + 1];
    slice[2 * r] = first;
    slice[2 * r + 1] = second;
    // A missing call has unknown phase, and pgenlibr marks homozygous calls as
    // phased too: only heterozygous calls carry a phase flag.
    if (phaseFlags)
      phaseFlags[r] =
          phasePresent[i] == 1 && first != second && first != kIntegerNA && second != kIntegerNA;
  }
}

void FoldAlleleCopies(const int32_t *copies, int32_t allele, int32_t alleleCount,
                      const int32_t *source, size_t sampleCount, int32_t *slice,
                      int32_t *refCopies) {
  const bool firstAllele = allele == 1;
  const bool lastAllele = allele == alleleCount - 1;
  for (size_t r = 0; r < sampleCount; ++r) {
    const size_t i = source ? size_t(source[r]) : r;
    int32_t *call = slice + 2 * r;
    if (firstAllele) {
      call[0] = call[1] = kIntegerNA;
      refCopies[r] = 2;
    }
    const int32_t count = copies[i];
    if (count == kIntegerNA) {
      refCopies[r] = kIntegerNA;
    } else if (refCopies[r] != kIntegerNA && count > 0) {
      // Alleles come in increasing order: the first one seen is the smaller.
      if (call[0] == kIntegerNA) call[0] = allele;
      call[1] = allele;
      refCopies[r] -= count;
    }
    if (!lastAllele) continue;
    if (refCopies[r] == kIntegerNA) {
      call[0] = call[1] = kIntegerNA;
    } else if (refCopies[r] >= 1) {
      call[0] = 0;
      if (refCopies[r] == 2) call[1] = 0;
    }
  }
}

}  // namespace korvane
