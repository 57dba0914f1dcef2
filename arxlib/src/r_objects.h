// How containers appear in R, and the one boundary between R errors and C++.
//
// An "arx_file" is list(ptr = <external pointer to arx::File>, path = <file path>);
// an "arx_node" is list(file = <arx_file>, path = <node path, "" for the root>).
// The helpers that inspect such objects never raise an R error, so the C-callables
// can use them too.
#pragma once

#include <R.h>
#include <Rinternals.h>

#include <csetjmp>
#include <cstdio>
#include <exception>

#include "container.h"

namespace arxr {

void InitObjects();  // at load: the pointer tag and the unwind token

SEXP FileTag();
// nullptr unless ptr is an external pointer made by arxlib that still holds a file.
arx::File *FileFromPointer(SEXP ptr);
// nullptr unless object is a well-formed "arx_node"; *path then is its node path.
arx::File *FileOfNodeObject(SEXP object, const char **path);

// Thrown out of CallR when R long-jumps; Guarded resumes the jump.
struct RUnwind {};
SEXP UnwindToken();

// Runs fn, which may call R API functions that raise R errors, from C++ code with
// live objects: an R error becomes an RUnwind exception, so C++ frames unwind
// normally; Guarded then continues R's error once they are gone. fn itself must
// not throw (it runs inside R's C frames).
template <class Fn>
void CallR(Fn &&fn) {
  std::jmp_buf jump;
  if (setjmp(jump)) throw RUnwind();
  R_UnwindProtect(
      [](void *data) -> SEXP {
        (*static_cast<Fn *>(data))();
        return R_NilValue;
      },
      &fn,
      [](void *data, Rboolean jumping) {
        if (jumping) std::longjmp(*static_cast<std::jmp_buf *>(data), 1);
      },
      &jump, UnwindToken());
  SETCAR(UnwindToken(), R_NilValue);  // drop what the token held
}

// Runs work; a C++ failure becomes exactly one R error, raised after everything
// work created is destroyed. work must not raise R errors except through CallR.
template <class Work>
void Guarded(Work &&work) {
  char message[1024];
  message[0] = '\0';
  bool unwinding = false;
  try {
    work();
  } catch (const RUnwind &) {
    unwinding = true;
  } catch (const std::exception &e) {
    std::snprintf(message, sizeof message, "%s", e.what());
  } catch (...) {
    std::snprintf(message, sizeof message, "unknown error");
  }
  if (unwinding) R_ContinueUnwind(UnwindToken());
  if (message[0] != '\0') Rf_error("%s", message);
}

void RegisterCallables();

}  // namespace arxr
