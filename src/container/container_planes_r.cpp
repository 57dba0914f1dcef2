// .Call glue between the container's genotype planes and R: the planes of a block
// of imported calls, and a block of stored planes with their phase flags written to
// a phased PGEN writer. Arguments are checked before any C++ object is made; the
// writer's failures are raised once everything of the call has been released.
#include <R.h>
#include <Rinternals.h>

#include <cstdint>
#include <vector>

#include "container/container_planes.h"
#include "host/error_message.h"
#include "pgen/block_input.h"
#include "pgen/pgen_writer.h"
#include "pgen/writer_handle_r.h"

namespace {

// The plane counts of a block and their total, checked against the values.
uint64_t TotalPlanes(SEXP values, SEXP planes, SEXP alleleCounts, uint64_t slotCount) {
  if (TYPEOF(values) != INTSXP || TYPEOF(planes) != INTSXP)
    Rf_error("The planes should be integer vectors.");
  if (TYPEOF(alleleCounts) != INTSXP || XLENGTH(alleleCounts) != XLENGTH(planes))
    Rf_error("The number of alleles should be an integer vector.");
  uint64_t total = 0;
  const int *counts = INTEGER(planes);
  for (R_xlen_t v = 0; v < XLENGTH(planes); ++v) {
    if (counts[v] < 1) Rf_error("Every variant should have a plane.");
    total += uint64_t(counts[v]);
  }
  if (uint64_t(XLENGTH(values)) != total * slotCount)
    Rf_error("The planes do not match their counts.");
  return total;
}

}  // namespace

// Planes of the calls of a block (a 2 x samples x variants integer array, NA
// missing) and 0/1 phase flags of a samples x variants logical matrix (or NULL: all
// 0). For the last block (pad: the planes stored before it), the last variant
// gets one more plane where the planes would otherwise end inside a byte. Returns list(values, planes,
// phase).
extern "C" SEXP korvane_container_planes(SEXP genotype, SEXP alleleCounts, SEXP phase,
                                         SEXP sampleCount, SEXP pad) {
  if (TYPEOF(genotype) != INTSXP) Rf_error("'genotype' should be an integer array.");
  if (TYPEOF(alleleCounts) != INTSXP) Rf_error("The number of alleles should be an integer vector.");
  const uint64_t n = uint64_t(Rf_asInteger(sampleCount));
  const uint64_t variants = uint64_t(XLENGTH(alleleCounts));
  if (n == 0 || uint64_t(XLENGTH(genotype)) != 2 * n * variants)
    Rf_error("Invalid dimension of the genotype array.");
  if (!Rf_isNull(phase) && (TYPEOF(phase) != LGLSXP || uint64_t(XLENGTH(phase)) != n * variants))
    Rf_error("Invalid dimension of the phase array.");
  const int *counts = INTEGER(alleleCounts);
  SEXP planes = PROTECT(Rf_allocVector(INTSXP, R_xlen_t(variants)));
  uint64_t total = 0;
  for (uint64_t v = 0; v < variants; ++v) {
    INTEGER(planes)[v] = int(korvane::PlanesFor(counts[v]));
    total += uint64_t(INTEGER(planes)[v]);
  }
  // 2 bits per slot, 2n slots per plane: an odd total of planes ends on half a byte
  // when n is odd. `pad` is the number of planes stored before the block, or
  // negative for a block that is not the last.
  const int before = Rf_asInteger(pad);
  if (before != NA_INTEGER && before >= 0 && variants > 0 && (n % 2 == 1) &&
      ((uint64_t(before) + total) % 2 == 1)) {
    ++INTEGER(planes)[variants - 1];
    ++total;
  }
  SEXP values = PROTECT(Rf_allocVector(INTSXP, R_xlen_t(total * 2 * n)));
  SEXP flags = PROTECT(Rf_allocVector(INTSXP, R_xlen_t(n * variants)));
  int *out = INTEGER(values);
  for (uint64_t v = 0; v < variants; ++v) {
    korvane::PlanesFromAlleleIndices(INTEGER(genotype) + v * 2 * n, uint32_t(2 * n),
                                     uint32_t(INTEGER(planes)[v]), out);
    out += uint64_t(INTEGER(planes)[v]) * 2 * n;
  }
  const int *phaseIn = Rf_isNull(phase) ? nullptr : LOGICAL(phase);
  for (uint64_t i = 0; i < n * variants; ++i)
    INTEGER(flags)[i] = phaseIn != nullptr && phaseIn[i] == TRUE ? 1 : 0;
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(result, 0, values);
  SET_VECTOR_ELT(result, 1, planes);
  SET_VECTOR_ELT(result, 2, flags);
  UNPROTECT(4);
  return result;
}

// A block of stored planes with their phase flags (one int per sample and
// variant, non-zero where the heterozygous call is phased) to a phased writer.
extern "C" SEXP korvane_write_phased_plane_block(SEXP writer, SEXP values, SEXP planes,
                                                 SEXP alleleCounts, SEXP phase) {
  if (!korvane::IsWriterPointer(writer)) Rf_error("Invalid PGEN writer object.");
  korvane::PgenWriter *handle = korvane::LiveWriter(writer);
  if (handle == nullptr) Rf_error("The PGEN writer has been closed.");
  korvane::PgenWriter &w = *handle;
  const uint32_t slots = 2 * w.sampleCount;
  TotalPlanes(values, planes, alleleCounts, slots);
  const uint64_t variants = uint64_t(XLENGTH(planes));
  if (TYPEOF(phase) != INTSXP || uint64_t(XLENGTH(phase)) != variants * w.sampleCount)
    Rf_error("Invalid dimension of the phase array.");
  const int *planeCounts = INTEGER(planes);
  const int *counts = INTEGER(alleleCounts);
  const int *planeValues = INTEGER(values);
  const int *phaseValues = INTEGER(phase);

  korvane::RunGuarded([&] {
    if (variants == 0) return w.WriteBlock(nullptr, nullptr, counts, 0, false);
    std::vector<uint8_t> alleles(slots);
    std::vector<uint8_t> flags(w.sampleCount);
    const int *at = planeValues;
    for (uint64_t v = 0; v < variants; ++v) {
      korvane::AlleleBytesFromPlanes(at, slots, planeCounts + v, counts + v, 1, alleles.data());
      const int *row = phaseValues + v * w.sampleCount;
      for (uint32_t s = 0; s < w.sampleCount; ++s) flags[s] = row[s] != 0;
      w.WriteBlock(alleles.data(), flags.data(), counts + v, 1, false);
      at += uint64_t(planeCounts[v]) * slots;
    }
  });
  if (korvane::HasErrorMessage()) Rf_error("%s", korvane::errorMessage);
  return R_NilValue;
}
