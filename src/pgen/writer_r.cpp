// .Call glue of the PGEN writer: argument checks, the external pointer that owns
// the writer, and the one R error raised after the guarded work has unwound.
#include <memory>
#include <stdexcept>

#include "host/boundary.h"
#include "host/error_message.h"
#include "host/failure.h"
#include "host/routines.h"
#include "pgen/pgen_writer.h"
#include "pgen/writer_handle_r.h"

using korvane::PgenWriter;

namespace korvane {

SEXP WriterTag() {
  static SEXP tag = Rf_install("korvane_pgen_writer");
  return tag;
}

bool IsWriterPointer(SEXP pointer) {
  return TYPEOF(pointer) == EXTPTRSXP && R_ExternalPtrTag(pointer) == WriterTag();
}

PgenWriter *LiveWriter(SEXP pointer) {
  return IsWriterPointer(pointer) ? static_cast<PgenWriter *>(R_ExternalPtrAddr(pointer))
                                  : nullptr;
}

PgenWriter &OpenWriterOrError(SEXP pointer) {
  if (!IsWriterPointer(pointer)) FailInput("Invalid PGEN writer object.");
  PgenWriter *handle = LiveWriter(pointer);
  if (handle == nullptr) FailInput("The PGEN writer has been closed.");
  return *handle;
}

}  // namespace korvane

namespace {

// Runs the guarded work; the kind of a failure (a file operation the system
// refused, an allocation, or else the caller's counts and calls) is recorded for
// the R layer, which gives the error its class.
template <class Work>
void RunWriterWork(Work &&work) {
  korvane::lastRoutineFailure = korvane::RoutineFailure();
  korvane::RunGuarded([&] {
    try {
      work();
    } catch (...) {
      korvane::RecordRoutineFailure();
      throw;
    }
  });
}

void writerFinalizer(SEXP pointer) {
  auto *writer = static_cast<PgenWriter *>(R_ExternalPtrAddr(pointer));
  if (writer == nullptr) return;
  delete writer;
  R_ClearExternalPtr(pointer);
}

[[noreturn]] void RaiseStoredError() { Rf_error("%s", korvane::errorMessage); }

// Counts arrive as R integers; NA and negative values are refused here rather than
// being read as huge unsigned counts.
void CheckAnnouncedCounts(int sampleCount, int variantCount) {
  if (sampleCount < 0)
    throw korvane::Failure(korvane::FailureKind::kInput, "Invalid number of samples.");
  if (sampleCount == 0) throw korvane::Failure(korvane::FailureKind::kInput, "No sample.");
  if (variantCount < 0)
    throw korvane::Failure(korvane::FailureKind::kInput, "Invalid number of variants.");
}

}  // namespace

extern "C" SEXP KRV_PGEN_Writer_Open(SEXP fileName, SEXP sampleCount, SEXP variantCount,
                                     SEXP phased, SEXP maxAlleles) {
  if (TYPEOF(fileName) != STRSXP || Rf_length(fileName) < 1 ||
      STRING_ELT(fileName, 0) == NA_STRING)
    Rf_error("The PGEN file name should be a character string.");
  const char *path = R_CHAR(STRING_ELT(fileName, 0));
  // Conversions may warn, and a warning may be turned into an error: they all run
  // before any C++ object exists.
  const int alleleLimit = Rf_asInteger(maxAlleles);
  const bool isPhased = Rf_asLogical(phased) == 1;
  const int variants = Rf_asInteger(variantCount);
  const int samples = Rf_asInteger(sampleCount);

  // The pointer and its finalizer exist before the writer, so that no R allocation
  // happens while a writer is held by a bare C++ pointer.
  SEXP pointer = PROTECT(R_MakeExternalPtr(nullptr, korvane::WriterTag(), R_NilValue));
  R_RegisterCFinalizerEx(pointer, writerFinalizer, TRUE);
  RunWriterWork([&] {
    CheckAnnouncedCounts(samples, variants);
    auto writer = std::make_unique<PgenWriter>();
    korvane::OpenPgenWriter(*writer, path, uint32_t(samples), uint32_t(variants), isPhased,
                            uint32_t(alleleLimit));
    R_SetExternalPtrAddr(pointer, writer.release());
  });
  UNPROTECT(1);
  if (korvane::HasErrorMessage()) RaiseStoredError();
  return pointer;
}

extern "C" SEXP KRV_PGEN_Writer_Block(SEXP writer, SEXP genotype, SEXP phase, SEXP alleleCounts,
                                      SEXP ploidy) {
  // Only a pointer made by Open is a writer: any other address would be misread.
  if (!korvane::IsWriterPointer(writer)) Rf_error("Invalid PGEN writer object.");
  auto *handle = static_cast<PgenWriter *>(R_ExternalPtrAddr(writer));
  if (handle == nullptr) Rf_error("The PGEN writer has been closed.");
  if (TYPEOF(genotype) != RAWSXP) Rf_error("'genotype' should be a raw array.");
  if (TYPEOF(alleleCounts) != INTSXP)
    Rf_error("The number of alleles should be an integer vector.");
  const uint64_t genotypeLength = uint64_t(XLENGTH(genotype));
  const uint64_t nVar = uint64_t(XLENGTH(alleleCounts));
  // The loop reads sampleCount calls per variant, so anything but exactly
  // 2 * sampleCount * nVar bytes would be read past or misread.
  if (genotypeLength % 2 != 0 ||
      (nVar > 0 && genotypeLength != 2 * uint64_t(handle->sampleCount) * nVar))
    Rf_error("Invalid dimension of the genotype array.");
  if (!Rf_isNull(phase) &&
      (TYPEOF(phase) != RAWSXP || uint64_t(XLENGTH(phase)) != genotypeLength / 2))
    Rf_error("Invalid dimension of the phase array.");
  const bool haploid = Rf_asInteger(ploidy) == 1;
  const uint8_t *genotypeBytes = RAW(genotype);
  const uint8_t *phaseBytes = Rf_isNull(phase) ? nullptr : RAW(phase);
  const int *counts = INTEGER(alleleCounts);

  RunWriterWork(
      [&] { handle->WriteBlock(genotypeBytes, phaseBytes, counts, uint32_t(nVar), haploid); });
  if (korvane::HasErrorMessage()) RaiseStoredError();
  return R_NilValue;
}

extern "C" SEXP KRV_PGEN_Writer_Close(SEXP writer, SEXP finish) {
  if (!korvane::IsWriterPointer(writer)) Rf_error("Invalid PGEN writer object.");
  auto *handle = static_cast<PgenWriter *>(R_ExternalPtrAddr(writer));
  if (handle == nullptr) return R_NilValue;
  const bool finishing = Rf_asLogical(finish) == 1;
  // Allocated up front so that no R allocation happens while the writer is alive.
  SEXP counts = PROTECT(Rf_allocVector(INTSXP, 7));

  korvane::ClearErrorMessage();
  if (finishing) {
    RunWriterWork([&] { korvane::FinishPgenWriter(*handle); });
  } else {
    korvane::AbandonPgenWriter(*handle);
  }
  int *out = INTEGER(counts);
  out[0] = int(handle->variantsWritten);
  out[1] = int(handle->nPlainRecords);
  out[2] = int(handle->nOneBitRecords);
  out[3] = int(handle->nDifflistRecords);
  out[4] = int(handle->nMultiallelicRecords);
  out[5] = int(handle->nPhasedRecords);
  out[6] = int(handle->recLenBytes);
  delete handle;
  R_ClearExternalPtr(writer);
  UNPROTECT(1);
  if (korvane::HasErrorMessage()) RaiseStoredError();
  return finishing ? counts : R_NilValue;
}
