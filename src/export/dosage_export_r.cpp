// .Call glue of pgen_export() for a container with dosages: a block of
// variants is read from the genotype planes and the dosage nodes (see
// import/dosage_import_r.cpp), packed as stored; a variant with dosages is written
// from its dosage units (the hardcall of every sample without a dosage, the stored
// units of the others), which gives back the source's main and dosage tracks, and
// the others from their genotype codes or allele bytes (and phase flags) as the plain
// export does. A variant with dosages is written without the phase of its hardcalls.
#include <vector>

#include "container/packed_planes.h"
#include "host/boundary.h"
#include "host/container_nodes.h"
#include "host/routines.h"
#include "pgen/dosage_track.h"
#include "pgen/pgen_writer.h"
#include "pgen/writer_handle_r.h"

namespace {

// A 0-based element offset passed as a double. The negated comparison also refuses NaN, and the
// limit of 9e15 stays below 2^53, up to which a double holds every whole number exactly.
int64_t Offset(SEXP x, const char *what) {
  if (TYPEOF(x) != REALSXP || XLENGTH(x) != 1 || !(REAL(x)[0] >= 0) || REAL(x)[0] > 9e15)
    korvane::FailInput("The first %s should be a single count.", what);
  return int64_t(REAL(x)[0]);
}

// Reads `count` elements of the node, counted in the unit of `svtype`: bits for the packed carrier
// flags, bytes for the dosage units. A count of zero makes no read, which is the case for a block
// without dosages.
void ReadBytes(ArxNode node, int64_t start, int64_t count, int svtype, const char *what,
               uint8_t *out) {
  if (count > 0 && ARX_Array_ReadData(node, start, count, out, svtype) != 0) {
    const char *reason = ARX_GetError();
    throw korvane::Failure(korvane::FailureKind::kDamagedSource,
                           std::string("Cannot read the ") + what + ": " +
                               (reason != nullptr && *reason ? reason : "unknown error"));
  }
}

}  // namespace

// Checks the counts and offsets, reads the whole block's share of each node into memory, then
// rebuilds and writes one variant at a time in stored order. The offsets give where this block
// starts in each node; inside the block, positions are relative to the buffers and follow from the
// counts, so the counts must describe exactly the variants that begin at those offsets.
extern "C" SEXP korvane_write_container_dosage_block(SEXP writer, SEXP root, SEXP firstValue,
                                                     SEXP firstFlag, SEXP planes,
                                                     SEXP alleleCounts,
                                                     SEXP dosageCounts, SEXP firstCarrier,
                                                     SEXP firstUnit) {
  return korvane::Guarded([&] {
    korvane::PgenWriter &w = korvane::OpenWriterOrError(writer);
    if (TYPEOF(planes) != INTSXP || TYPEOF(alleleCounts) != INTSXP ||
        TYPEOF(dosageCounts) != INTSXP || XLENGTH(alleleCounts) != XLENGTH(planes) ||
        XLENGTH(dosageCounts) != XLENGTH(planes))
      korvane::FailInput("The plane, allele and dosage counts should be integer vectors of the "
                         "same length.");
    const R_xlen_t variants = XLENGTH(planes);
    const int *planeCounts = INTEGER(planes);
    const int *counts = INTEGER(alleleCounts);
    const int *dosages = INTEGER(dosageCounts);
    // These totals size the reads below. With 4 samples, planes 1 and 2 and dosage counts 3 and 0,
    // there are 3 planes (24 values, 6 bytes), 1 variant with carrier flags (4 bits, 1 byte) and 3
    // units (6 bytes).
    uint64_t totalPlanes = 0, carrierVariants = 0, units = 0;
    for (R_xlen_t v = 0; v < variants; ++v) {
      if (planeCounts[v] < 1) korvane::FailInput("Every variant should have a plane.");
      // The test for a negative count comes first, so the cast to unsigned sees no negative value.
      if (dosages[v] < 0 || uint32_t(dosages[v]) > w.sampleCount)
        korvane::FailInput("A dosage count is beyond the number of samples.");
      if (dosages[v] > 0 && counts[v] != 2)
        korvane::FailInput("Dosages are stored for a variant that is not biallelic.");
      totalPlanes += uint64_t(planeCounts[v]);
      carrierVariants += dosages[v] > 0;
      units += uint64_t(dosages[v]);
    }
    const int64_t start = Offset(firstValue, "plane value");
    const int64_t carrierStart = Offset(firstCarrier, "dosage carrier");
    const int64_t unitStart = Offset(firstUnit, "dosage unit");
    const bool phased = !Rf_isNull(firstFlag);
    const int64_t flagStart = phased ? Offset(firstFlag, "phase flag") : 0;
    ArxNode top = ARX_R_SEXP2Obj(root, 0);
    if (top == nullptr) korvane::FailInput("'root' is not a node of an open container.");
    // A plane holds two values per sample, one for each allele copy.
    const uint32_t n = w.sampleCount, slots = 2 * n;

    [&] {
      if (variants == 0) return w.WriteBlock(nullptr, nullptr, counts, 0, false);
      std::vector<uint8_t> packed(size_t((totalPlanes * slots + 3) / 4));
      korvane::ReadPackedValues(korvane::ContainerNode(top, "genotype/data"), "genotype planes",
                                uint64_t(start), totalPlanes * slots, packed.data());
      std::vector<uint8_t> carriers(size_t((carrierVariants * n + 7) / 8));
      ReadBytes(korvane::ContainerNode(top, "dosage/carrier"), carrierStart,
                int64_t(carrierVariants * n), ARX_SVT_PACKED, "dosage carriers", carriers.data());
      std::vector<uint8_t> unitBytes(size_t(2 * units));
      ReadBytes(korvane::ContainerNode(top, "dosage/data"), unitStart, int64_t(2 * units),
                ARX_SVT_UINT8, "dosage units", unitBytes.data());
      // Phase flags are laid out for every variant of the block, those with dosages included,
      // whereas carrier flags exist only for variants with dosages. That is why the phase position
      // is computed from v and the carrier position is a running cursor.
      std::vector<uint8_t> packedFlags(phased ? size_t((uint64_t(variants) * n + 7) / 8) : 0);
      if (phased)
        korvane::ReadPackedValues(korvane::ContainerNode(top, "phase/data"), "phase flags",
                                  uint64_t(flagStart), uint64_t(variants) * n, packedFlags.data());
      std::vector<uint8_t> flags(phased ? n : 0);
      // Serves both forms of a variant: two allele bytes per sample, or one genotype code per
      // sample in its first half.
      std::vector<uint8_t> buffer(slots);
      std::vector<uint16_t> dosage(n);
      uint64_t slot = 0, carrier = 0;  // first plane value and carrier flag of the variant
      size_t unit = 0;
      for (R_xlen_t v = 0; v < variants; ++v) {
        // A last variant may carry a filler plane: its first plane holds the calls.
        if (dosages[v] > 0 || (!phased && planeCounts[v] == 1 && counts[v] <= 2)) {
          // Only the plane at `slot` is decoded; further planes of the variant are passed over
          // when `slot` advances.
          korvane::GenotypeCodesFromPackedPlane(packed.data(), slot, n, counts[v], buffer.data());
          if (dosages[v] == 0) {
            w.WriteGenotypeCodes(buffer.data(), counts + v, 1);
          } else {
            // Hardcalls in dosage units: 0, 1 or 2 copies at 16384 units each, and code 3 as
            // missing.
            static const uint16_t byCode[4] = {0, 16384, 32768, korvane::kMissingDosageUnits};
            const size_t variantEnd = unit + 2 * size_t(dosages[v]);
            for (uint32_t s = 0; s < n; ++s) {
              dosage[s] = byCode[buffer[s] & 3];
              const uint64_t bit = carrier + s;
              if (carriers[bit / 8] >> (bit % 8) & 1) {
                // Leaves the rest of `dosage` unfilled for this variant, which does no harm
                // because the check after the loop throws before it is written.
                if (unit == variantEnd) break;  // more carriers than units: refused below
                dosage[s] = uint16_t(unitBytes[unit] | unitBytes[unit + 1] << 8);
                unit += 2;
              }
            }
            // The flags are counted again because the early exit hides a surplus: with a count of
            // 2 and 3 flags set, the loop stops with `unit` equal to `variantEnd`, and only
            // `carried` (3) shows the mismatch. Too few flags leave `unit` short of `variantEnd`.
            size_t carried = 0;
            for (uint32_t s = 0; s < n; ++s) carried += carriers[(carrier + s) / 8] >> ((carrier + s) % 8) & 1;
            if (unit != variantEnd || carried != size_t(dosages[v]))
              throw korvane::Failure(korvane::FailureKind::kDamagedSource,
                                     "The container's dosage carriers of a variant do not match "
                                     "its dosage count.");
            // Moves on only here, since a variant without dosages has no carrier flags to skip.
            carrier += n;
            w.WriteDosageUnits(dosage.data(), counts[v]);
          }
        } else {
          // Reached by variants without dosages that are phased, have several planes or have more
          // than two alleles, for which one genotype code per sample is not enough.
          korvane::AlleleBytesFromPackedPlanes(packed.data(), slot, slots, uint32_t(planeCounts[v]),
                                               counts[v], buffer.data());
          if (phased)
            korvane::PhaseFlagsFromPackedBits(packedFlags.data(), uint64_t(v) * n, n, flags.data());
          w.WriteBlock(buffer.data(), phased ? flags.data() : nullptr, counts + v, 1, false);
        }
        // Runs after either branch and skips all planes of the variant, the undecoded ones too;
        // otherwise the next variant would be read from the wrong plane.
        slot += uint64_t(planeCounts[v]) * slots;
      }
    }();
    return R_NilValue;
  });
}
