// The .Call routines behind the R functions. Arguments are checked by the R code;
// here they are checked again only as far as needed to never crash.
#include <climits>
#include <cmath>
#include <string>

#include "r_objects.h"
#include "rapi.h"

using arxr::Guarded;

namespace {

void FinalizeFile(SEXP ptr) {
  auto *file = static_cast<arx::File *>(R_ExternalPtrAddr(ptr));
  R_ClearExternalPtr(ptr);
  delete file;  // flushes and closes a file that was never closed
}

arx::File &FileArgument(SEXP ptr) {
  arx::File *file = arxr::FileFromPointer(ptr);
  if (file == nullptr) Rf_error("not a container file object");
  return *file;
}

const char *StringArgument(SEXP value, const char *what) {
  if (TYPEOF(value) != STRSXP || XLENGTH(value) != 1 || STRING_ELT(value, 0) == NA_STRING)
    Rf_error("%s must be a single string", what);
  return CHAR(STRING_ELT(value, 0));
}

bool FlagArgument(SEXP value, const char *what) {
  if (TYPEOF(value) != LGLSXP || XLENGTH(value) != 1 || LOGICAL(value)[0] == NA_LOGICAL)
    Rf_error("%s must be TRUE or FALSE", what);
  return LOGICAL(value)[0] != 0;
}

double NumberArgument(SEXP value, const char *what) {
  if (TYPEOF(value) != REALSXP || XLENGTH(value) != 1) Rf_error("%s must be a single number", what);
  return REAL(value)[0];
}

// An external pointer to the file that make() creates or opens, finalized with it.
// The pointer exists first, so that once a file is open nothing can fail before
// the pointer holds it.
template <class Make>
SEXP NewFilePointer(const Make &make) {
  SEXP ptr = PROTECT(R_MakeExternalPtr(nullptr, arxr::FileTag(), R_NilValue));
  R_RegisterCFinalizerEx(ptr, FinalizeFile, TRUE);
  arx::File *file = nullptr;
  Guarded([&] { file = make().release(); });
  R_SetExternalPtrAddr(ptr, file);
  UNPROTECT(1);
  return ptr;
}

SEXP Count(int64_t n) {
  return n <= INT_MAX ? Rf_ScalarInteger(int(n)) : Rf_ScalarReal(double(n));
}

}  // namespace

extern "C" {

SEXP C_arx_create(SEXP path, SEXP overwrite) {
  const char *filePath = StringArgument(path, "path");
  bool replace = FlagArgument(overwrite, "overwrite");
  return NewFilePointer([&] { return arx::File::Create(filePath, replace); });
}

SEXP C_arx_open(SEXP path, SEXP readonly) {
  const char *filePath = StringArgument(path, "path");
  bool readOnly = FlagArgument(readonly, "readonly");
  return NewFilePointer([&] { return arx::File::Open(filePath, readOnly); });
}

SEXP C_arx_close(SEXP ptr) {
  arx::File &file = FileArgument(ptr);
  Guarded([&] { file.Close(); });
  return R_NilValue;
}

SEXP C_arx_state(SEXP ptr) {
  arx::File &file = FileArgument(ptr);
  const char *state = !file.IsOpen() ? "closed" : file.IsReadOnly() ? "read-only" : "read-write";
  return Rf_mkString(state);
}

SEXP C_arx_add_node(SEXP ptr, SEXP path, SEXP type, SEXP length) {
  arx::File &file = FileArgument(ptr);
  const char *nodePath = StringArgument(path, "path");
  const char *typeName = StringArgument(type, "type");
  const double expected = NumberArgument(length, "length");
  if (!ISNAN(expected) && !(expected >= 0 && expected < 9e15 && expected == std::floor(expected)))
    Rf_error("length must be NA or a whole number of at least 0");
  arx::ElementType elementType;
  if (!arx::ElementTypeFromName(typeName, &elementType))
    Rf_error("type must be one of \"bit1\", \"bit2\", \"uint8\", \"int32\", \"string\"");
  arx::Node *added = nullptr;
  Guarded([&] { added = &file.AddNode(nodePath, elementType, ISNAN(expected) ? -1 : int64_t(expected)); });
  return Rf_mkString(added->path().c_str());  // the node, and its path, live with the file
}

SEXP C_arx_append(SEXP ptr, SEXP path, SEXP values) {
  arx::File &file = FileArgument(ptr);
  const char *nodePath = StringArgument(path, "path");
  if (TYPEOF(values) != INTSXP && TYPEOF(values) != STRSXP)
    Rf_error("values must be an integer or character vector");
  Guarded([&] {
    arx::Node &node = file.Get(nodePath);
    R_xlen_t count = XLENGTH(values);
    if (TYPEOF(values) == INTSXP) {
      const int *ints = INTEGER(values);
      if (node.IsArray() && (arx::PackedBits(node.type()) != 0 ||
                             node.type() == arx::ElementType::UInt8))
        for (R_xlen_t i = 0; i < count; ++i)
          if (ints[i] == NA_INTEGER)
            throw arx::Error(std::string("missing values cannot be stored in ") +
                             arx::ElementTypeName(node.type()) + " node '" + node.path() + "'");
      node.AppendInts(ints, count);
      return;
    }
    // Strings in pieces, so the pointer table stays small; one pass even when
    // empty, so a wrong node type is reported.
    const char *piece[1024];
    R_xlen_t done = 0;
    do {
      R_xlen_t n = count - done < 1024 ? count - done : 1024;
      for (R_xlen_t i = 0; i < n; ++i) {
        SEXP s = STRING_ELT(values, done + i);
        piece[i] = s == NA_STRING ? nullptr : CHAR(s);
      }
      node.AppendStrings(piece, n);
      done += n;
    } while (done < count);
  });
  return R_NilValue;
}

SEXP C_arx_read(SEXP ptr, SEXP path, SEXP start, SEXP count) {
  arx::File &file = FileArgument(ptr);
  const char *nodePath = StringArgument(path, "path");
  double first = NumberArgument(start, "start");
  double wanted = NumberArgument(count, "count");
  arx::Node *node = nullptr;
  int64_t begin = 0, n = 0;
  Guarded([&] {
    node = &file.Get(nodePath);
    if (!node->IsArray()) throw arx::Error("cannot read '" + node->path() + "': it is a group");
    if (!std::isfinite(first) || first < 1 || first != std::floor(first))
      throw arx::Error("start must be a whole number of at least 1");
    begin = int64_t(first) - 1;
    if (ISNAN(wanted)) {
      n = node->length() - begin;
    } else {
      if (!std::isfinite(wanted) || wanted < 0 || wanted != std::floor(wanted))
        throw arx::Error("count must be a whole number of at least 0, or NA");
      n = int64_t(wanted);
    }
    node->CheckSlice(begin, n);
  });
  bool strings = node->type() == arx::ElementType::String;
  SEXP result = PROTECT(Rf_allocVector(strings ? STRSXP : INTSXP, R_xlen_t(n)));
  Guarded([&] {
    if (!strings) {
      node->ReadInts(begin, n, INTEGER(result));
      return;
    }
    node->ReadStrings(begin, n, [&](int64_t firstRead, int64_t piece, const char *const *values) {
      arxr::CallR([&] {
        for (int64_t i = 0; i < piece; ++i)
          SET_STRING_ELT(result, R_xlen_t(firstRead + i),
                         values[i] == nullptr ? NA_STRING : Rf_mkCharCE(values[i], CE_UTF8));
      });
    });
  });
  UNPROTECT(1);
  return result;
}

SEXP C_arx_length(SEXP ptr, SEXP path) {
  arx::File &file = FileArgument(ptr);
  const char *nodePath = StringArgument(path, "path");
  int64_t length = 0;
  Guarded([&] {
    arx::Node &node = file.Get(nodePath);
    if (!node.IsArray()) throw arx::Error("'" + node.path() + "' is a group, it has no length");
    length = node.length();
  });
  return Count(length);
}

SEXP C_arx_exists(SEXP ptr, SEXP path) {
  arx::File &file = FileArgument(ptr);
  const char *nodePath = StringArgument(path, "path");
  bool exists = false;
  Guarded([&] {
    file.RequireOpen();
    exists = file.Find(nodePath) != nullptr;
  });
  return Rf_ScalarLogical(exists);
}

SEXP C_arx_nodes(SEXP ptr) {
  arx::File &file = FileArgument(ptr);
  R_xlen_t count = 0;
  Guarded([&] {
    file.RequireOpen();
    count = R_xlen_t(file.ArrayPaths().size());
  });
  SEXP result = PROTECT(Rf_allocVector(STRSXP, count));
  Guarded([&] {
    std::vector<std::string> paths = file.ArrayPaths();
    arxr::CallR([&] {
      for (R_xlen_t i = 0; i < count; ++i) SET_STRING_ELT(result, i, Rf_mkChar(paths[size_t(i)].c_str()));
    });
  });
  UNPROTECT(1);
  return result;
}

SEXP C_arx_type(SEXP ptr, SEXP path) {
  arx::File &file = FileArgument(ptr);
  const char *nodePath = StringArgument(path, "path");
  const char *type = "group";
  Guarded([&] {
    arx::Node &node = file.Get(nodePath);
    if (node.IsArray()) type = arx::ElementTypeName(node.type());
  });
  return Rf_mkString(type);
}

}  // extern "C"
