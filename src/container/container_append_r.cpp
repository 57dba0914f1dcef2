// .Call glue of the phased import: a block of calls (allele indices and phase flags
// in R buffers the import reuses from block to block) appended to the container's
// three genotype nodes through the call table, as the unphased import appends them.
// Arguments are checked before any C++ object is made; a container failure is
// raised once the block's buffers have been released.
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "container/container_planes.h"
#include "container/container_planes_routines.h"
#include "host/arx_routines.h"
#include "host/error_message.h"

namespace {

ArxNode GenotypeNode(ArxNode root, const char *path) {
  ArxNode node = ARX_Node_Path(root, path, 0);
  if (node == nullptr) throw std::runtime_error(std::string("The container has no node \"") +
                                                path + "\" below 'root'.");
  return node;
}

void Append(ArxNode node, int64_t count, const uint8_t *bytes) {
  if (ARX_Array_AppendData(node, count, bytes, ARX_SVT_UINT8) != 0) {
    const char *reason = ARX_GetError();
    throw std::runtime_error(reason != nullptr && *reason != '\0'
                                 ? reason
                                 : "The container could not append the genotypes.");
  }
}

}  // namespace

// The first length(alleleCounts) variants of `genotype` (2 x samples x variants or
// more, NA missing) and of `phase` (samples x variants or more, TRUE where a call is
// phased; NULL: none), multiallelic variants included. `pad` is the number of planes stored before a last
// block, whose last variant then gets a filler plane where the planes would end
// inside a byte; negative for other blocks. Returns the number of planes appended.
extern "C" SEXP korvane_append_container_block(SEXP root, SEXP genotype, SEXP phase,
                                               SEXP alleleCounts, SEXP sampleCount, SEXP pad) {
  const int n = Rf_asInteger(sampleCount);
  if (n == NA_INTEGER || n < 1) Rf_error("'sampleCount' should be a positive count.");
  if (TYPEOF(alleleCounts) != INTSXP) Rf_error("The number of alleles should be an integer vector.");
  const R_xlen_t variants = XLENGTH(alleleCounts);
  const int *counts = INTEGER(alleleCounts);
  for (R_xlen_t v = 0; v < variants; ++v)
    if (counts[v] < 1 || counts[v] > 255) Rf_error("Every variant should have 1 to 255 alleles.");
  if (TYPEOF(genotype) != INTSXP || XLENGTH(genotype) / (2 * R_xlen_t(n)) < variants)
    Rf_error("The genotype buffer holds fewer than %lld variants of %d samples.",
             static_cast<long long>(variants), n);
  if (!Rf_isNull(phase) && (TYPEOF(phase) != LGLSXP || XLENGTH(phase) / n < variants))
    Rf_error("The phase buffer holds fewer than %lld variants of %d samples.",
             static_cast<long long>(variants), n);
  ArxNode rootNode = ARX_R_SEXP2Obj(root, 0);
  if (rootNode == nullptr) Rf_error("'root' is not a node of an open container.");
  const int before = Rf_asInteger(pad);
  const uint32_t slots = 2 * uint32_t(n);
  const int *alleles = INTEGER(genotype);
  const int *phaseFlags = Rf_isNull(phase) ? nullptr : LOGICAL(phase);
  double appended = 0;

  korvane::RunGuarded([&] {
    ArxNode planeNode = GenotypeNode(rootNode, "genotype/data");
    ArxNode planeCountNode = GenotypeNode(rootNode, "genotype/@data");
    ArxNode phaseNode = GenotypeNode(rootNode, "phase/data");
    std::vector<uint8_t> planeCounts(static_cast<size_t>(variants));
    uint64_t total = 0, most = 1;
    for (R_xlen_t v = 0; v < variants; ++v) {
      planeCounts[size_t(v)] = uint8_t(korvane::PlanesFor(counts[v]));
      total += planeCounts[size_t(v)];
      most = std::max<uint64_t>(most, planeCounts[size_t(v)]);
    }
    // 2 bits per slot, 2n slots per plane: an odd total of planes ends on half a
    // byte when n is odd.
    if (before != NA_INTEGER && before >= 0 && variants > 0 && n % 2 == 1 &&
        (uint64_t(before) + total) % 2 == 1) {
      ++planeCounts[size_t(variants - 1)];
      ++total;
      most = std::max<uint64_t>(most, planeCounts[size_t(variants - 1)]);
    }
    std::vector<uint8_t> bytes(size_t(most) * slots);
    for (R_xlen_t v = 0; v < variants; ++v) {
      korvane::PlaneBytesFromAlleleIndices(alleles + v * slots, slots, planeCounts[size_t(v)],
                                           bytes.data());
      Append(planeNode, int64_t(planeCounts[size_t(v)]) * slots, bytes.data());
    }
    Append(planeCountNode, variants, planeCounts.data());
    for (R_xlen_t v = 0; v < variants; ++v) {
      if (phaseFlags != nullptr)
        korvane::PhaseFlagBytes(phaseFlags + v * R_xlen_t(n), uint32_t(n), bytes.data());
      else
        std::fill(bytes.begin(), bytes.begin() + n, uint8_t(0));
      Append(phaseNode, n, bytes.data());
    }
    appended = double(total);
  });
  if (korvane::HasErrorMessage()) Rf_error("%s", korvane::errorMessage);
  return Rf_ScalarReal(appended);
}
