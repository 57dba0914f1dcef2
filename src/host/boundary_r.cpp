/*
 * Turns C++ exceptions into R conditions, and R's long jumps into C++ exceptions and back. A jump
 * out of a protected call lands in RunUnwindProtected, travels on as RUnwind, is kept by
 * KeepCurrentException as a kind without text, and is resumed by RaiseFailure with the same token.
 * Other kept failures end in a call of raise_failure() in R. The token is created once and shared
 * by all protected calls.
 */
#include "host/boundary.h"

#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace korvane {

ConditionKind KindOf(FailureKind kind) {
  switch (kind) {
    case FailureKind::kInput: return ConditionKind::kInput;
    case FailureKind::kFileExists: return ConditionKind::kFileExists;
    case FailureKind::kDamagedSource: return ConditionKind::kDamagedSource;
    case FailureKind::kFileSystem: return ConditionKind::kFileSystem;
  }
  // Reached only by a value outside the enumerators.
  return ConditionKind::kOther;
}

const char *KindName(ConditionKind kind) {
  switch (kind) {
    case ConditionKind::kInput: return "input";
    case ConditionKind::kFileExists: return "file_exists";
    case ConditionKind::kDamagedSource: return "damaged_source";
    case ConditionKind::kFileSystem: return "file_system";
    case ConditionKind::kMemory: return "memory";
    case ConditionKind::kInterrupt: return "interrupt";
    case ConditionKind::kOther: return "other";
    case ConditionKind::kRUnwind: return "r";
    case ConditionKind::kNone: break;
  }
  return "";
}

void PendingFailure::Keep(ConditionKind k, const char *text, int code) {
  kind = k;
  systemErrno = code;
  // The last byte is never written, so the text is always terminated.
  message[sizeof message - 1] = '\0';
  std::strncpy(message, text, sizeof message - 1);
}

void PendingFailure::KeepCurrentException() {
  try {
    // Rethrowing lets the handlers sort the exception by type. The first match wins, so
    // UserInterrupt and Failure must stand before std::exception, their common base.
    throw;
  } catch (const RUnwind &) {
    Keep(ConditionKind::kRUnwind, "");
  } catch (const UserInterrupt &e) {
    Keep(ConditionKind::kInterrupt, e.what());
  } catch (const Failure &e) {
    Keep(KindOf(e.kind()), e.what(), e.systemErrno());
  } catch (const std::bad_alloc &e) {
    Keep(ConditionKind::kMemory, e.what());
  } catch (const std::exception &e) {
    Keep(ConditionKind::kOther, e.what());
  } catch (...) {
    Keep(ConditionKind::kOther, "unknown error!");
  }
}

RoutineFailure lastRoutineFailure;

void RecordRoutineFailure() {
  PendingFailure failure;
  // Only the kind and errno outlive this call; the text is dropped with the local.
  failure.KeepCurrentException();
  lastRoutineFailure.kind = failure.kind;
  lastRoutineFailure.systemErrno = failure.systemErrno;
}

SEXP UnwindToken() {
  static SEXP token = nullptr;
  if (token == nullptr) {
    token = R_MakeUnwindCont();
    // R's collector does not see a C++ static, so the token must be preserved explicitly.
    R_PreserveObject(token);
  }
  return token;
}

namespace {

struct Protected {
  void (*call)(void *);
  void *data;
};

SEXP RunCall(void *data) {
  auto *p = static_cast<Protected *>(data);
  p->call(p->data);
  return R_NilValue;
}

// An exception may not cross R's C frames: jump back into our own frame first.
void JumpBack(void *jumpBuffer, Rboolean jumping) {
  // R also runs this cleanup after a normal return, with jumping false; then R_UnwindProtect
  // simply returns.
  if (jumping) std::longjmp(*static_cast<std::jmp_buf *>(jumpBuffer), 1);
}

}  // namespace

void RunUnwindProtected(void (*call)(void *), void *data) {
  SEXP token = UnwindToken();
  Protected p{call, data};
  std::jmp_buf jumpBuffer;
  // setjmp gives 0 on the first pass; JumpBack returns here with 1, and by then R's frames are
  // gone, so throwing is allowed.
  if (setjmp(jumpBuffer) != 0) throw RUnwind();
  R_UnwindProtect(RunCall, &p, JumpBack, &jumpBuffer, token);
  // The token holds the call's value in its CAR; nothing needs it kept.
  SETCAR(token, R_NilValue);
}

void RaiseFailure(const PendingFailure &failure) {
  // R_ContinueUnwind does not return, so the code below handles only failures that began in C++.
  if (failure.kind == ConditionKind::kRUnwind) R_ContinueUnwind(UnwindToken());
  SEXP kind = PROTECT(Rf_mkString(KindName(failure.kind)));
  SEXP message = PROTECT(Rf_mkString(failure.message));
  // An errno of 0 reaches R as NA, meaning that no system reason is known.
  SEXP reason = PROTECT(failure.systemErrno != 0 ? Rf_mkString(std::strerror(failure.systemErrno))
                                                 : Rf_ScalarString(NA_STRING));
  SEXP call = PROTECT(Rf_lang4(Rf_install("raise_failure"), kind, message, reason));
  SEXP name = PROTECT(Rf_mkString("korvane"));
  // Evaluating in the namespace finds raise_failure() even if it is not exported.
  Rf_eval(call, R_FindNamespace(name));
  // raise_failure() does not return; should it ever, the text still reaches R.
  Rf_error("%s", failure.message);
}

void FailInput(const char *format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  throw Failure(FailureKind::kInput, text);
}

double NumberArgument(SEXP x) {
  const int type = TYPEOF(x);
  // The length check comes before Rf_asReal, so an empty vector also gives NA.
  if ((type != LGLSXP && type != INTSXP && type != REALSXP) || XLENGTH(x) < 1) return NA_REAL;
  return Rf_asReal(x);
}

void *TaggedAddress(SEXP pointer, SEXP tag, const char *what) {
  // Tags are compared by identity, so the caller must pass the very object the pointer was made
  // with.
  if (TYPEOF(pointer) != EXTPTRSXP || R_ExternalPtrTag(pointer) != tag)
    FailInput("Invalid %s.", what);
  return R_ExternalPtrAddr(pointer);
}

}  // namespace korvane
