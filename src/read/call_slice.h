// Filling the arrays that read_pgen() returns, one variant at a time, from the
// buffers pgenlibr fills. Every value is a 32-bit integer as R stores integers
// and logicals, with kIntegerNA (R's NA) for a missing allele or copy count.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pgen/allele_codes.h"

namespace korvane {

// `source`, where not null, gives for each of the sampleCount result samples the
// 0-based position of that sample among those read (pgenlibr reads a subset in
// file order); null means the same order. Every position must be below sampleCount.

// Copies the allele codes of a biallelic variant (codes[2i], codes[2i + 1]: the
// two alleles of the i-th sample read) into `slice` (2 x sampleCount, result
// order). Where `phaseFlags` is not null, sets it (sampleCount, result order) to 1
// where the call is heterozygous and phasePresent says its phase is known, else 0.
void StoreBiallelicCalls(const int32_t *codes, const int32_t *phasePresent,
                         const int32_t *source, size_t sampleCount, int32_t *slice,
                         int32_t *phaseFlags);

// Folds the copies of alternate allele `allele` (1 for the first ALT) of a variant
// with alleleCount alleles into its slice; called for alleles 1 to alleleCount - 1
// in that order. `refCopies` (sampleCount) keeps the reference copies left between
// the calls. After the last allele every call holds its two allele indices, the
// smaller first, or kIntegerNA twice where the call is missing.
void FoldAlleleCopies(const int32_t *copies, int32_t allele, int32_t alleleCount,
                      const int32_t *source, size_t sampleCount, int32_t *slice,
                      int32_t *refCopies);

}  // namespace korvane
