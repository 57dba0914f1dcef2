// The one boundary between R and the C++ of the .Call routines.
//
// R leaves a failing API call by a long jump, which skips C++ destructors; C++
// leaves by exceptions, which must not cross R's own C frames. So a routine's body
// runs inside Guarded(): every exception stops there, its kind and text are kept
// in plain storage while the body's objects unwind, and only then is the failure
// raised in R, as a condition whose class says its kind (raise_failure() in
// R/conditions.R builds it). R API calls that may raise while C++ objects are
// alive run inside CallR(): under R_UnwindProtect the jump is caught, carried
// through the C++ frames as an RUnwind exception, and resumed by Guarded with
// R_ContinueUnwind, so R's own condition (an error, an interrupt) reaches the
// caller unchanged. R API calls made before the body's first object with a
// destructor (argument checks, conversions, the result's allocation after the
// work's scope has closed) need no CallR: a jump then skips nothing.
//
// Classes, by what the body threw:
//   korvane::Failure         c(<its kind>, "korvane_error", "error", "condition")
//   std::bad_alloc           c("korvane_memory_error", "korvane_error", ...)
//   korvane::UserInterrupt   R's own "interrupt" condition
//   any other std::exception c("korvane_error", "error", "condition"): a fault of
//                            ours rather than of the caller's data or system
#pragma once

#include <R.h>
#include <Rinternals.h>

#include <exception>
#include <new>
#include <type_traits>

#include "host/arxkit_error.h"
#include "host/failure.h"

namespace korvane {

// What a failed call raises in R; the names are those raise_failure() takes.
enum class ConditionKind {
  kNone,
  kInput,
  kFileExists,
  kDamagedSource,
  kFileSystem,
  kMemory,
  kInterrupt,
  kOther,
  kRUnwind,  // R's own jump, resumed as it was
};

ConditionKind KindOf(FailureKind kind);
const char *KindName(ConditionKind kind);

// A failure kept while the C++ frames unwind: trivially destructible, so that the
// long jump that raises it skips nothing.
struct PendingFailure {
  ConditionKind kind = ConditionKind::kNone;
  int systemErrno = 0;
  char message[1024];

  void Keep(ConditionKind k, const char *text, int code = 0);
  // The kind and text of the exception being handled (call inside a catch block).
  void KeepCurrentException();
};

// Thrown by CallR when R left the call by a long jump.
struct RUnwind {};

// Raises the failure in R (or resumes R's jump) and never returns. Call it only
// once every C++ object of the call is gone.
[[noreturn]] void RaiseFailure(const PendingFailure &failure);

// The continuation token of R_UnwindProtect. Made on first use, which may raise:
// Guarded makes sure of it before its body runs.
SEXP UnwindToken();

void RunUnwindProtected(void (*call)(void *), void *data);

// Runs call() (R API code that may raise) under R_UnwindProtect; R's jump out of
// it continues as RUnwind. call returns nothing: it stores what it computes.
template <class Call>
void CallR(Call &&call) {
  using Callable = std::remove_reference_t<Call>;
  RunUnwindProtected([](void *data) { (*static_cast<Callable *>(data))(); }, &call);
}

// Runs body() (returning the routine's SEXP) with the routine's whole work; a
// failure is raised in R once body's objects are gone.
template <class Body>
SEXP Guarded(Body &&body) {
  UnwindToken();
  PendingFailure failure;
  SEXP result = R_NilValue;
  try {
    result = body();
  } catch (...) {
    failure.KeepCurrentException();
  }
  if (failure.kind != ConditionKind::kNone) RaiseFailure(failure);
  return result;
}

// The routines that keep raising plain R errors with their fixed texts (the
// writer routines, the import) record the kind of their last failure here; the R
// layer that calls them reads it (korvane_routine_failure) to class the error.
struct RoutineFailure {
  ConditionKind kind = ConditionKind::kNone;
  int systemErrno = 0;
};
extern RoutineFailure lastRoutineFailure;
// Keeps the kind of the exception being handled (call inside a catch block).
void RecordRoutineFailure();

// Throws Failure(kInput) with a printf-formatted message (cut to 1023 characters).
[[noreturn]] void FailInput(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The first element of a logical, integer or double argument as a double; NA for
// anything else, so that the caller's own check refuses it (R's coercion would
// raise an unclassed error for a raw vector, a list or a symbol).
double NumberArgument(SEXP x);

// The largest whole number a double holds exactly: counts and offsets above it
// are refused (and never converted to an integer type they would overflow).
constexpr double kLargestExactCount = 9007199254740992.0;  // 2^53

// The address behind an external pointer made with `tag`: anything else is an
// input failure naming `what` ("Invalid <what>."); a cleared pointer gives null.
void *TaggedAddress(SEXP pointer, SEXP tag, const char *what);

}  // namespace korvane
