// Folding of per-allele dosages into allele-index bytes: the import reads one
// alternate allele of a variant at a time, as 0, 1 or 2 copies per sample, and
// builds two allele indices per sample from them, which then go to the container
// two bits (one plane) at a time.
//
// The slot buffer holds 2 * sampleCount signed bytes, sample by sample (first slot,
// second slot): 0 the reference allele, k > 0 the k-th alternate allele, -1 (the
// byte 255) a missing allele. A dosage is an int32; anything but 0, 1 or 2 (such as
// R's NA, INT_MIN, or pgenlibr's -9) is a missing call.
#pragma once

#include <cstdint>

namespace korvane {

// The first alternate allele of a variant: writes all 2 * sampleCount slots,
// whatever they held. 0 copies give (0, 0), one gives (1, 0), two give (1, 1),
// a missing call gives (-1, -1).
void FoldFirstAllele(int8_t *slots, const int *dosage, int64_t sampleCount);

// A later alternate allele `allele` (2 to 126) over slots already folded: one copy
// goes to the first slot if it holds the reference, else to the second if the first
// is not missing and the second holds the reference, else it is dropped; two copies
// take both slots, whatever they held; a missing call makes both slots missing.
void FoldLaterAllele(int8_t *slots, const int *dosage, int64_t sampleCount, int8_t allele);

// Every one of `count` bytes shifted right by 2 with its sign, so the next plane
// takes the next two bits of each allele index and a missing slot stays -1.
void ShiftSlots(int8_t *slots, int64_t count);

}  // namespace korvane
