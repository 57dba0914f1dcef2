// .Call glue between the container's genotype planes and a phased PGEN writer: a
// block of stored planes with their phase flags. Arguments are checked before any
// C++ object is made; the writer's failures are raised once everything of the call
// has been released.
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
