// KRV_PGEN_Geno_Import: per variant, evaluates the caller's R calls that read an
// allele count and one alternate allele's dosages, folds the dosages into two
// allele-index bytes per sample, and appends them to the container as 2-bit planes
// ("genotype/data"), with the plane count ("genotype/@data") and an all-zero phase
// row ("phase/data"), in the layout of container/plane_layout.h.
//
// R errors and the C++ objects of the import never meet: arguments are checked
// before any object exists, R code runs under the boundary's unwind protection
// (host/boundary.h: a long jump out of it becomes a C++ exception, and R's jump
// resumes once everything is released), and container failures surface as one R
// error after the work has unwound.
#include <R.h>
#include <Rinternals.h>

#include <cstdio>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "container/plane_layout.h"
#include "host/arx_routines.h"
#include "host/arxkit_error.h"
#include "host/boundary.h"
#include "host/container_nodes.h"
#include "host/routines.h"
#include "import/allele_fold.h"
#include "import/connection_r.h"
#include "import/progress.h"

namespace {

constexpr int kMaxAlleleCount = 127;

// Evaluates the caller's calls in the caller's environment, under the boundary's
// unwind protection: R code that leaves by a long jump (an error, an interrupt, a
// condition caught further up) unwinds the import's frames as korvane::RUnwind,
// and the jump resumes with R's own condition once everything is released.
class CallEvaluator {
 public:
  explicit CallEvaluator(SEXP env) : env_(env) {}

  void Run(SEXP call) {
    korvane::CallR([&] { Rf_eval(call, env_); });
  }

  // Coercion may warn, and a warning may be an error: it belongs inside the guard.
  int Count(SEXP call) {
    int count = 0;
    korvane::CallR([&] {
      SEXP value = PROTECT(Rf_eval(call, env_));
      count = Rf_asInteger(value);
      UNPROTECT(1);
    });
    return count;
  }

 private:
  SEXP env_;
};

// Everything the loop needs, taken from the checked R arguments.
struct ImportSetup {
  SEXP readCall;
  SEXP nalleleCall;
  SEXP env;
  int *dosage;
  int64_t sampleCount;
  int *variantCell;
  int *alleleCell;
  const int *variantIndex;  // null: positions are variant numbers
  ArxNode genotypeNode;
  ArxNode planeCountNode;
  ArxNode phaseNode;
  int64_t firstPosition;
  int64_t variantCount;
  bool showProgress;
  Rconnection connection;  // null: the console
  SEXP connectionObject;   // the R connection object behind `connection`
};

void ImportVariants(const ImportSetup &setup) {
  const int64_t n = setup.sampleCount;
  std::vector<int8_t> slots(2 * n);
  const std::vector<uint8_t> phaseRow(n, 0);
  CallEvaluator evaluator(setup.env);
  korvane::CProgress progress;
  progress.Connection = setup.connection;
  progress.ConnectionObject = setup.connectionObject;
  progress.Reset(setup.showProgress ? setup.variantCount : -1);

  uint64_t planeTotal = 0;  // planes appended to "genotype/data" by this call
  int64_t position = setup.firstPosition;
  for (int64_t remaining = setup.variantCount; remaining > 0; --remaining, ++position) {
    const int variant = setup.variantIndex != nullptr ? setup.variantIndex[position - 1]
                                                      : static_cast<int32_t>(position);
    setup.variantCell[0] = variant;
    const int alleleCount = evaluator.Count(setup.nalleleCall);
    if (alleleCount > kMaxAlleleCount) throw "PLINK2 does not support > 127 alleles at a site.";
    if (alleleCount == NA_INTEGER || alleleCount < 0)
      throw korvane::Failure(
          korvane::FailureKind::kDamagedSource,
          ArxKit::ErrArxKit("The allele count of variant %d is missing or negative.", variant)
              .what());

    // The first alternate allele writes every slot; without one they are cleared.
    // With no sample the buffer has no storage at all, and memset wants a real pointer.
    if (alleleCount < 2 && !slots.empty()) std::memset(slots.data(), 0, slots.size());
    for (int allele = 1; allele < alleleCount; ++allele) {
      setup.alleleCell[0] = allele + 1;
      evaluator.Run(setup.readCall);
      if (allele == 1)
        korvane::FoldFirstAllele(slots.data(), setup.dosage, n);
      else
        korvane::FoldLaterAllele(slots.data(), setup.dosage, n, static_cast<int8_t>(allele));
    }

    // Each plane the next two bits of every allele index; the call's last variant
    // takes the filler plane where the layout needs one.
    uint8_t planeCount = uint8_t(korvane::PlanesFor(alleleCount));
    if (remaining == 1 && korvane::NeedsFillerPlane(uint64_t(n), planeTotal + planeCount))
      ++planeCount;
    for (uint8_t p = 0; p < planeCount; ++p) {
      if (p > 0) korvane::ShiftSlots(slots.data(), 2 * n);
      korvane::AppendBytes(setup.genotypeNode, 2 * n, slots.data());
    }
    planeTotal += planeCount;
    korvane::AppendBytes(setup.planeCountNode, 1, &planeCount);
    korvane::AppendBytes(setup.phaseNode, n, phaseRow.data());
    progress.Forward(1);
  }
}

[[noreturn]] void RaiseContainerError(const char *fallback) {
  const char *message = ARX_GetError();
  Rf_error("%s", message != nullptr && *message != '\0' ? message : fallback);
}

ArxNode NodeBelow(ArxNode root, const char *path) {
  ArxNode node = ARX_Node_Path(root, path, 0);
  if (node == nullptr) Rf_error("The container has no node \"%s\" below 'root'.", path);
  return node;
}

}  // namespace

extern "C" SEXP KRV_PGEN_Geno_Import(SEXP read_call, SEXP nallele_call, SEXP dosage,
                                     SEXP variant_cell, SEXP allele_cell, SEXP variant_index,
                                     SEXP env, SEXP root, SEXP start, SEXP count,
                                     SEXP progress_conn, SEXP verbose) {
  // Every check that may raise an R error runs before any C++ object exists.
  if (TYPEOF(dosage) != INTSXP) Rf_error("'dosage' should be an integer vector.");
  if (TYPEOF(variant_cell) != INTSXP || Rf_length(variant_cell) < 1)
    Rf_error("'variant_cell' should be an integer vector with at least one element.");
  if (TYPEOF(allele_cell) != INTSXP || Rf_length(allele_cell) < 1)
    Rf_error("'allele_cell' should be an integer vector with at least one element.");
  if (!Rf_isNull(variant_index) && TYPEOF(variant_index) != INTSXP)
    Rf_error("'variant_index' should be NULL or an integer vector.");
  if (TYPEOF(env) != ENVSXP) Rf_error("'env' should be an environment.");
  if (!Rf_isNull(progress_conn) && !Rf_inherits(progress_conn, "connection"))
    Rf_error("'progress_conn' should be NULL or a connection.");

  ImportSetup setup{};
  setup.readCall = read_call;
  setup.nalleleCall = nallele_call;
  setup.env = env;
  setup.firstPosition = Rf_asInteger(start);
  if (setup.firstPosition < 1) setup.firstPosition = 1;  // NA included
  setup.variantCount = Rf_asInteger(count);
  if (setup.variantCount < 0) setup.variantCount = 0;  // NA included
  const bool isVerbose = Rf_asLogical(verbose) == 1;

  if (!Rf_isNull(variant_index)) {
    const int64_t needed = setup.firstPosition + setup.variantCount - 1;
    if (setup.variantCount > 0 && Rf_xlength(variant_index) < needed)
      Rf_error("'variant_index' has %lld elements; start + count - 1 = %lld are needed.",
               static_cast<long long>(Rf_xlength(variant_index)), static_cast<long long>(needed));
    setup.variantIndex = INTEGER(variant_index);
  }
  setup.sampleCount = Rf_xlength(dosage);
  setup.dosage = INTEGER(dosage);
  setup.variantCell = INTEGER(variant_cell);
  setup.alleleCell = INTEGER(allele_cell);

  if (!Rf_isNull(progress_conn)) {
    setup.connection = ConnFromObject(progress_conn);
    setup.connectionObject = progress_conn;
    if (!ConnCanWrite(setup.connection))
      Rf_error("'progress_conn' should be a connection open for writing.");
  }
  setup.showProgress = isVerbose || !Rf_isNull(progress_conn);

  ArxNode rootNode = ARX_R_SEXP2Obj(root, 0);
  if (rootNode == nullptr) RaiseContainerError("'root' is not a node of an open container.");
  setup.genotypeNode = NodeBelow(rootNode, "genotype/data");
  setup.planeCountNode = NodeBelow(rootNode, "genotype/@data");
  setup.phaseNode = NodeBelow(rootNode, "phase/data");

  korvane::UnwindToken();
  korvane::lastRoutineFailure = korvane::RoutineFailure();
  bool failed = false;
  bool jumpPending = false;
  // The kind of a failure is kept for the R layer, which gives the error its class.
  try {
    ImportVariants(setup);
  } catch (const korvane::RUnwind &) {
    korvane::RecordRoutineFailure();
    jumpPending = true;
  } catch (const std::bad_alloc &) {
    korvane::RecordRoutineFailure();
    // The only sizeable allocations are the two per-sample buffers.
    char message[256];
    std::snprintf(message, sizeof message,
                  "Cannot allocate the import's buffers for %lld samples (%.0f bytes).",
                  static_cast<long long>(setup.sampleCount), 3.0 * double(setup.sampleCount));
    ARX_SetError(message);
    failed = true;
  } catch (const std::exception &e) {
    korvane::RecordRoutineFailure();
    ARX_SetError(e.what());
    failed = true;
  } catch (const char *message) {
    korvane::lastRoutineFailure.kind = korvane::ConditionKind::kInput;  // the allele limit
    ARX_SetError(message);
    failed = true;
  } catch (...) {
    ARX_SetError("unknown error!");
    failed = true;
  }
  // The import's objects are gone; R's jump or error may leave now.
  if (jumpPending) R_ContinueUnwind(korvane::UnwindToken());
  if (failed) RaiseContainerError("unknown error!");
  return R_NilValue;
}
