// The export's input rebuilt from the container's planes (plane_layout.h) as they
// are stored, packed four values to a byte (least significant bits first): genotype
// codes, allele bytes and phase flags, as the PGEN writer takes them.
#pragma once

#include <cstdint>

namespace korvane {

// Genotype codes of a variant stored in one plane whose values start at slot
// `firstSlot` (even) of `packed`: a call whose two slots are both below alleleCount
// is coded by its number of allele-1 slots, any other call is missing (3). Writes
// callCount codes.
void GenotypeCodesFromPackedPlane(const uint8_t *packed, uint64_t firstSlot, uint32_t callCount,
                                  int alleleCount, uint8_t *out);

// Allele bytes (255 missing) of a variant of planeCount planes of slotCount values
// each, one after the other from slot firstSlot of `packed`. Writes slotCount bytes.
void AlleleBytesFromPackedPlanes(const uint8_t *packed, uint64_t firstSlot, uint32_t slotCount,
                                 uint32_t planeCount, int alleleCount, uint8_t *out);

// Phase flags of count samples whose bits start at bit firstBit of `packed`: 1 where
// the bit is set, else 0. Writes count bytes.
void PhaseFlagsFromPackedBits(const uint8_t *packed, uint64_t firstBit, uint32_t count,
                              uint8_t *out);

}  // namespace korvane
