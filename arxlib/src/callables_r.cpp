// The native routines other packages bind with R_GetCCallable("arxlib", name).
// The six working ones must never raise an R error or long-jump: their callers
// hold C++ buffers. They report failure by result and the error store.
#include <R_ext/Rdynload.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "arxlib.h"
#include "r_boundary.h"
#include "r_objects.h"
#include "rapi.h"

using arxr::CallR;
using arxr::Guarded;
using arxr::Keep;

namespace {

char errorStore[1024] = "";

// Off to stand for a container library that lacks arxlib's extensions (arxlib.h).
bool withExtensions = true;

void StoreError(const char *text) {
  if (text == nullptr) text = "";
  size_t length = strnlen(text, sizeof errorStore - 1);
  std::memmove(errorStore, text, length);  // text may be the store itself
  errorStore[length] = '\0';
}

void StoreError(const std::string &text) { StoreError(text.c_str()); }

// Set while the last node lookup failed: callers may pass the resulting NULL on
// untested, and the lookup's message says more than "no node".
bool lookupFailed = false;

ArxNode LookupResult(arx::Node *node, const std::string &failure) {
  lookupFailed = node == nullptr;
  if (lookupFailed) StoreError(failure);
  return node;
}

// For a NULL node handle: keeps the message of the lookup that produced it.
void StoreMissingNode(const char *message) {
  if (!lookupFailed) StoreError(message);
}

// The C-callables' own side of the boundary: they never raise or long-jump, so
// every exception becomes the failure result, its text in the store.
template <class Result, class Work>
Result Reported(Result failure, Work &&work) {
  try {
    return work();
  } catch (const std::bad_alloc &) {
    StoreError("cannot allocate memory");
  } catch (const std::exception &e) {
    StoreError(e.what());
  } catch (...) {
    StoreError("unknown failure in arxlib");
  }
  return failure;
}

// A node lookup: a failure, thrown or not, is remembered as the lookup's.
template <class Work>
ArxNode Lookup(Work &&work) {
  bool thrown = true;
  ArxNode node = Reported<ArxNode>(nullptr, [&] {
    ArxNode found = work();
    thrown = false;
    return found;
  });
  if (thrown) lookupFailed = true;
  return node;
}

ArxNode Provided_ARX_R_SEXP2Obj(SEXP obj, ArxFlag) {
  return Lookup([&] {
    const char *path = nullptr;
    arx::File *file = arxr::FileOfNodeObject(obj, &path);
    if (file == nullptr)
      return LookupResult(nullptr, "not an arx_node object of an arxlib container file");
    if (!file->IsOpen())
      return LookupResult(nullptr, "container file '" + file->path() + "' is closed");
    return LookupResult(file->Find(path),
                        "no node '" + std::string(path) + "' in '" + file->path() + "'");
  });
}

ArxNode Provided_ARX_Node_Path(ArxNode node, const char *path, ArxFlag) {
  if (node == nullptr) {
    StoreMissingNode("no node given to look a path up in");
    return nullptr;
  }
  return Lookup([&] {
    if (path == nullptr) return LookupResult(nullptr, "no node path given");
    auto *base = static_cast<arx::Node *>(node);
    arx::File &file = base->file();
    if (!file.IsOpen()) return LookupResult(nullptr, "container file '" + file.path() + "' is closed");
    std::string full = base->path().empty() ? path : base->path() + "/" + path;
    return LookupResult(file.Find(full), "no node '" + std::string(path) + "' below '" +
                                             base->path() + "' in '" + file.path() + "'");
  });
}

int Provided_ARX_Array_AppendData(ArxNode node, int64_t count, const void *buffer, int svtype) {
  if (node == nullptr) {
    StoreMissingNode("no node given to append to");
    return 1;
  }
  return Reported(1, [&] {
    if (svtype != ARX_SVT_UINT8)
      throw arx::Error("element type code " + std::to_string(svtype) +
                       " is not supported (only 6, unsigned 8-bit)");
    if (count < 0 || (count > 0 && buffer == nullptr))
      throw arx::Error("invalid element count or buffer");
    static_cast<arx::Node *>(node)->AppendBytes(static_cast<const uint8_t *>(buffer), count);
    lookupFailed = false;
    return 0;
  });
}

int Provided_ARX_Array_ReadData(ArxNode node, int64_t start, int64_t count, void *buffer,
                                int svtype) {
  if (node == nullptr) {
    StoreMissingNode("no node given to read");
    return 1;
  }
  return Reported(1, [&] {
    if (svtype != ARX_SVT_UINT8 && (svtype != ARX_SVT_PACKED || !withExtensions))
      throw arx::Error("element type code " + std::to_string(svtype) + " is not supported " +
                       (withExtensions ? "(6, unsigned 8-bit, or 1, packed)"
                                       : "(only 6, unsigned 8-bit)"));
    if (count < 0 || (count > 0 && buffer == nullptr))
      throw arx::Error("invalid element count or buffer");
    auto *array = static_cast<arx::Node *>(node);
    auto *out = static_cast<uint8_t *>(buffer);
    if (svtype == ARX_SVT_PACKED) array->ReadPacked(start, count, out);
    else array->ReadBytes(start, count, out);
    lookupFailed = false;
    return 0;
  });
}

void Provided_ARX_SetError(const char *msg) { StoreError(msg); }

const char *Provided_ARX_GetError(void) { return errorStore; }

// The routines arxlib does not provide raise their R error directly, as their
// signature promises; they hold nothing to release.
#define ARX_NO_STUB(name)
#define ARX_DEFINE_STUB(name)                                                  \
  void Unprovided_##name(void) {                                               \
    Rf_error("'%s' is not provided by this container library.", #name);        \
  }
ARX_ROUTINE_TABLE(ARX_NO_STUB, ARX_DEFINE_STUB)

// R's registry stores every routine as DL_FUNC; void (*)(void) converts to and
// from any function pointer type without a cast warning.
template <class Fn>
DL_FUNC AsDlFunc(Fn fn) {
  return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(fn));
}

// R_GetCCallable raises an R error for a name never registered.
template <class Fn>
Fn Callable(const char *name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)(void)>(
      CallR([&] { return R_GetCCallable("arxlib", name); })));
}

SEXP String(const char *text) {
  return CallR([&] { return Rf_mkString(text); });
}

#define ARX_NAME_TEXT(name) #name,
const char *const routineNames[] = {ARX_ROUTINE_NAMES(ARX_NAME_TEXT)};

}  // namespace

void arxr::RegisterCallables() {
#define ARX_REGISTER_PROVIDED(name) R_RegisterCCallable("arxlib", #name, AsDlFunc(&Provided_##name));
#define ARX_REGISTER_UNPROVIDED(name) \
  R_RegisterCCallable("arxlib", #name, AsDlFunc(&Unprovided_##name));
  ARX_ROUTINE_TABLE(ARX_REGISTER_PROVIDED, ARX_REGISTER_UNPROVIDED)
  const char *without = std::getenv("ARXLIB_WITHOUT_EXTENSIONS");
  withExtensions = without == nullptr || without[0] == '\0';
  if (withExtensions)
    R_RegisterCCallable("arxlib", ARX_EXT_READ_PACKED, AsDlFunc(&Provided_ARX_Array_ReadData));
}

// The wrappers below go through R's registry exactly as a client package does,
// each one Guarded body (r_boundary.h).
extern "C" {

// Appends values (raw) `pieces` times to the node at path below object's node;
// path NA passes no node (after looking up the root). With checkLookups FALSE the
// lookup results are used untested, as korvane's import does. Returns "" or the
// error store's text.
SEXP C_arx_native_append(SEXP object, SEXP path, SEXP values, SEXP pieces, SEXP svtype,
                         SEXP checkLookups) {
  return Guarded([&] {
    if (TYPEOF(path) != STRSXP || XLENGTH(path) != 1 || TYPEOF(values) != RAWSXP ||
        TYPEOF(pieces) != REALSXP || XLENGTH(pieces) != 1 || TYPEOF(svtype) != INTSXP ||
        XLENGTH(svtype) != 1 || TYPEOF(checkLookups) != LGLSXP || XLENGTH(checkLookups) != 1)
      throw arx::Error("invalid arguments");
    auto toNode = Callable<ARX_R_SEXP2Obj_t>("ARX_R_SEXP2Obj");
    auto nodePath = Callable<ARX_Node_Path_t>("ARX_Node_Path");
    auto append = Callable<ARX_Array_AppendData_t>("ARX_Array_AppendData");
    auto getError = Callable<ARX_GetError_t>("ARX_GetError");
    const bool check = LOGICAL(checkLookups)[0] == TRUE;
    ArxNode root = toNode(object, 0);
    if (check && root == nullptr) return String(getError());
    ArxNode node = nullptr;
    if (STRING_ELT(path, 0) != NA_STRING) {
      node = nodePath(root, CHAR(STRING_ELT(path, 0)), 0);
      if (check && node == nullptr) return String(getError());
    }
    const double pieceCount = REAL(pieces)[0];
    for (double p = 0; p < pieceCount; ++p)
      if (append(node, XLENGTH(values), RAW(values), INTEGER(svtype)[0]) != 0)
        return String(getError());
    return String("");
  });
}

// Reads count elements from start (1-based) of the node at path below object's
// node through ARX_Array_ReadData into count zeroed bytes; those bytes, or the
// error store's text.
SEXP C_arx_native_read(SEXP object, SEXP path, SEXP start, SEXP count, SEXP svtype) {
  return Guarded([&] {
    if (TYPEOF(path) != STRSXP || XLENGTH(path) != 1 || STRING_ELT(path, 0) == NA_STRING ||
        TYPEOF(start) != REALSXP || XLENGTH(start) != 1 || TYPEOF(count) != REALSXP ||
        XLENGTH(count) != 1 || !(REAL(count)[0] >= 0 && REAL(count)[0] < 1e15) ||
        !(REAL(start)[0] >= 0 && REAL(start)[0] < 1e15) ||
        TYPEOF(svtype) != INTSXP || XLENGTH(svtype) != 1)
      throw arx::Error("invalid arguments");
    auto toNode = Callable<ARX_R_SEXP2Obj_t>("ARX_R_SEXP2Obj");
    auto nodePath = Callable<ARX_Node_Path_t>("ARX_Node_Path");
    auto read = Callable<ARX_Array_ReadData_t>("ARX_Array_ReadData");
    auto getError = Callable<ARX_GetError_t>("ARX_GetError");
    ArxNode node = nodePath(toNode(object, 0), CHAR(STRING_ELT(path, 0)), 0);
    const int64_t n = int64_t(REAL(count)[0]);
    const int type = INTEGER(svtype)[0];
    // count bytes, zeroed: a packed read must leave the bytes past its own untouched.
    SEXP result = Keep(CallR([&] { return Rf_allocVector(RAWSXP, R_xlen_t(n)); }));
    if (n > 0) std::memset(RAW(result), 0, size_t(n));
    if (read(node, int64_t(REAL(start)[0]) - 1, n, n > 0 ? RAW(result) : nullptr, type) != 0)
      return String(getError());
    return result;
  });
}

SEXP C_arx_native_error_store(SEXP text) {
  return Guarded([&] {
    if (TYPEOF(text) != STRSXP || XLENGTH(text) != 1) throw arx::Error("invalid arguments");
    Callable<ARX_SetError_t>("ARX_SetError")(CHAR(STRING_ELT(text, 0)));
    return String(Callable<ARX_GetError_t>("ARX_GetError")());
  });
}

// Calls the routine as an ArxUnprovided one; only for the unprovided routines,
// whose R error comes through as any R error does.
SEXP C_arx_native_call(SEXP name) {
  return Guarded([&] {
    if (TYPEOF(name) != STRSXP || XLENGTH(name) != 1) throw arx::Error("invalid arguments");
    CallR([&] { Callable<ArxUnprovided>(CHAR(STRING_ELT(name, 0)))(); });
    return R_NilValue;
  });
}

SEXP C_arx_routine_names(void) {
  return Guarded([&] {
    return CallR([] {
      const R_xlen_t count = R_xlen_t(sizeof routineNames / sizeof routineNames[0]);
      SEXP result = PROTECT(Rf_allocVector(STRSXP, count));
      for (R_xlen_t i = 0; i < count; ++i) SET_STRING_ELT(result, i, Rf_mkChar(routineNames[i]));
      UNPROTECT(1);
      return result;
    });
  });
}

}  // extern "C"
