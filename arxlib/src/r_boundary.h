// The one boundary between arxlib's .Call routines and its C++ code.
//
// Every .Call routine is `return Guarded([&] { ... });`. Inside, failures are C++
// exceptions (arguments too are refused by throwing arx::Error), and an R API
// call that can raise an R error (anything that allocates) runs through CallR.
// Guarded turns whatever was thrown into one R error, raised once every C++
// object of the routine is gone, and lets an R error or interrupt caught by
// CallR go on from there. A value the body goes on allocating after (its result
// while it is filled) is protected with Keep.
#pragma once

#include <R.h>
#include <Rinternals.h>

#include <csetjmp>
#include <cstdio>
#include <exception>
#include <new>
#include <type_traits>
#include <utility>

namespace arxr {

// Thrown out of CallR when R long-jumps (an error, an interrupt); Guarded
// resumes the jump.
struct RUnwind {};

void InitBoundary();  // at load: the unwind token
SEXP UnwindToken();

// The protection slot of the running Guarded body.
inline PROTECT_INDEX keepSlot = -1;

// Keeps value protected until the Guarded body returns (one value: a later
// Keep replaces it). Never raises.
inline SEXP Keep(SEXP value) {
  R_Reprotect(value, keepSlot);
  return value;
}

// Runs fn, which may call R API functions that raise R errors, and returns its
// value: an R long jump becomes an RUnwind exception, so C++ frames unwind
// normally. An exception thrown by fn is carried past R's C frames and thrown on
// from here. fn's PROTECTs must be balanced; a SEXP it returns is protected until
// CallR returns, so Keep it then when more is allocated.
template <class Fn>
auto CallR(Fn &&fn) -> decltype(fn()) {
  using Result = decltype(fn());
  struct Call {
    Fn &fn;
    std::conditional_t<std::is_void<Result>::value, bool, Result> result{};
    std::exception_ptr thrown;
  } call{fn, {}, nullptr};
  std::jmp_buf jump;
  if (setjmp(jump)) throw RUnwind();
  R_UnwindProtect(
      [](void *data) -> SEXP {
        Call &call = *static_cast<Call *>(data);
        bool unwinding = false;
        try {
          if constexpr (std::is_void<Result>::value) call.fn();
          else call.result = call.fn();
        } catch (const RUnwind &) {
          unwinding = true;
        } catch (...) {
          call.thrown = std::current_exception();
        }
        // A jump caught by a CallR within fn goes on through this one.
        if (unwinding) R_ContinueUnwind(UnwindToken());
        return R_NilValue;
      },
      &call,
      [](void *data, Rboolean jumping) {
        if (jumping) std::longjmp(*static_cast<std::jmp_buf *>(data), 1);
      },
      &jump, UnwindToken());
  SETCAR(UnwindToken(), R_NilValue);  // drop what the token held
  if (call.thrown) std::rethrow_exception(call.thrown);
  if constexpr (!std::is_void<Result>::value) return call.result;
}

// Runs a .Call routine's body and returns its value. Every C++ exception becomes
// exactly one R error with the exception's message, raised after the body's
// objects are destroyed; an R long jump caught by CallR goes on.
template <class Body>
SEXP Guarded(Body &&body) {
  char message[1024];
  message[0] = '\0';
  bool unwinding = false;
  SEXP result = R_NilValue;
  const PROTECT_INDEX outerSlot = keepSlot;
  R_ProtectWithIndex(R_NilValue, &keepSlot);
  try {
    result = body();
  } catch (const RUnwind &) {
    unwinding = true;
  } catch (const std::bad_alloc &) {
    std::snprintf(message, sizeof message, "cannot allocate memory");
  } catch (const std::exception &e) {
    std::snprintf(message, sizeof message, "%s", e.what());
  } catch (...) {
    std::snprintf(message, sizeof message, "unknown failure in arxlib");
  }
  UNPROTECT(1);
  keepSlot = outerSlot;
  if (unwinding) R_ContinueUnwind(UnwindToken());
  if (message[0] != '\0') Rf_error("%s", message);
  return result;
}

}  // namespace arxr
