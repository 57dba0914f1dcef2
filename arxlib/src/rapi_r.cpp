// The .Call routines behind the R functions. Arguments are checked by the R code;
// here they are checked again only as far as needed to never crash. Each routine
// is one Guarded body (r_boundary.h).
#include <climits>
#include <cmath>
#include <string>

#include "r_boundary.h"
#include "r_objects.h"
#include "rapi.h"

using arxr::CallR;
using arxr::Guarded;
using arxr::Keep;

namespace {

void FinalizeFile(SEXP ptr) {
  auto *file = static_cast<arx::File *>(R_ExternalPtrAddr(ptr));
  R_ClearExternalPtr(ptr);
  delete file;  // flushes and closes a file that was never closed; never throws
}

arx::File &FileArgument(SEXP ptr) {
  arx::File *file = arxr::FileFromPointer(ptr);
  if (file == nullptr) throw arx::Error("not a container file object");
  return *file;
}

const char *StringArgument(SEXP value, const char *what) {
  if (TYPEOF(value) != STRSXP || XLENGTH(value) != 1 || STRING_ELT(value, 0) == NA_STRING)
    throw arx::Error(std::string(what) + " must be a single string");
  return CHAR(STRING_ELT(value, 0));
}

bool FlagArgument(SEXP value, const char *what) {
  if (TYPEOF(value) != LGLSXP || XLENGTH(value) != 1 || LOGICAL(value)[0] == NA_LOGICAL)
    throw arx::Error(std::string(what) + " must be TRUE or FALSE");
  return LOGICAL(value)[0] != 0;
}

double NumberArgument(SEXP value, const char *what) {
  if (TYPEOF(value) != REALSXP || XLENGTH(value) != 1)
    throw arx::Error(std::string(what) + " must be a single number");
  return REAL(value)[0];
}

SEXP String(const char *text) {
  return CallR([&] { return Rf_mkString(text); });
}

// An external pointer to the file that make() creates or opens, finalized with it.
// The pointer exists first, so that once a file is open nothing can fail before
// the pointer holds it.
template <class Make>
SEXP NewFilePointer(const Make &make) {
  SEXP ptr = Keep(CallR([] {
    SEXP made = PROTECT(R_MakeExternalPtr(nullptr, arxr::FileTag(), R_NilValue));
    R_RegisterCFinalizerEx(made, FinalizeFile, TRUE);
    UNPROTECT(1);
    return made;
  }));
  R_SetExternalPtrAddr(ptr, make().release());
  return ptr;
}

SEXP Count(int64_t n) {
  return CallR([&] { return n <= INT_MAX ? Rf_ScalarInteger(int(n)) : Rf_ScalarReal(double(n)); });
}

}  // namespace

extern "C" {

SEXP C_arx_create(SEXP path, SEXP overwrite) {
  return Guarded([&] {
    const std::string filePath = StringArgument(path, "path");
    const bool replace = FlagArgument(overwrite, "overwrite");
    return NewFilePointer([&] { return arx::File::Create(filePath, replace); });
  });
}

SEXP C_arx_open(SEXP path, SEXP readonly) {
  return Guarded([&] {
    const std::string filePath = StringArgument(path, "path");
    const bool readOnly = FlagArgument(readonly, "readonly");
    return NewFilePointer([&] { return arx::File::Open(filePath, readOnly); });
  });
}

SEXP C_arx_close(SEXP ptr) {
  return Guarded([&] {
    FileArgument(ptr).Close();
    return R_NilValue;
  });
}

SEXP C_arx_state(SEXP ptr) {
  return Guarded([&] {
    arx::File &file = FileArgument(ptr);
    return String(!file.IsOpen() ? "closed" : file.IsReadOnly() ? "read-only" : "read-write");
  });
}

SEXP C_arx_add_node(SEXP ptr, SEXP path, SEXP type, SEXP length) {
  return Guarded([&] {
    arx::File &file = FileArgument(ptr);
    const char *nodePath = StringArgument(path, "path");
    const char *typeName = StringArgument(type, "type");
    const double expected = NumberArgument(length, "length");
    if (!ISNAN(expected) && !(expected >= 0 && expected < 9e15 && expected == std::floor(expected)))
      throw arx::Error("length must be NA or a whole number of at least 0");
    arx::ElementType elementType;
    if (!arx::ElementTypeFromName(typeName, &elementType))
      throw arx::Error("type must be one of \"bit1\", \"bit2\", \"uint8\", \"int32\", \"string\"");
    arx::Node &added =
        file.AddNode(nodePath, elementType, ISNAN(expected) ? -1 : int64_t(expected));
    return String(added.path().c_str());  // the node, and its path, live with the file
  });
}

// What arx_append() must do with a character vector before it is stored, in one
// pass: c(the first string, from 1, that is no text (bytes, or invalid UTF-8 where
// it is declared or taken as UTF-8), 0 if none; 1 where some string needs
// converting to UTF-8 first). Mirrors the encodings R's Encoding() reports;
// ASCII strings are never marked, so they take no look beyond their bytes.
SEXP C_arx_text_state(SEXP values, SEXP native_utf8) {
  return Guarded([&] {
    if (TYPEOF(values) != STRSXP) throw arx::Error("values must be a character vector");
    const bool nativeIsUtf8 = Rf_asLogical(native_utf8) == 1;
    const R_xlen_t count = XLENGTH(values);
    int firstBad = 0, convert = 0;
    for (R_xlen_t i = 0; i < count && firstBad == 0; ++i) {
      SEXP s = STRING_ELT(values, i);
      if (s == NA_STRING) continue;
      const cetype_t encoding = Rf_getCharCE(s);
      if (encoding == CE_BYTES) {
        firstBad = int(i + 1);
      } else if (encoding == CE_UTF8 || (encoding == CE_NATIVE && nativeIsUtf8)) {
        if (!arx::IsUtf8(CHAR(s))) firstBad = int(i + 1);
      } else {
        convert = 1;
      }
    }
    return CallR([&] {
      SEXP state = Rf_allocVector(INTSXP, 2);
      INTEGER(state)[0] = firstBad;
      INTEGER(state)[1] = convert;
      return state;
    });
  });
}

SEXP C_arx_append(SEXP ptr, SEXP path, SEXP values) {
  return Guarded([&] {
    arx::File &file = FileArgument(ptr);
    const char *nodePath = StringArgument(path, "path");
    if (TYPEOF(values) != INTSXP && TYPEOF(values) != STRSXP)
      throw arx::Error("values must be an integer or character vector");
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
      return R_NilValue;
    }
    // All checked before any is appended, so a refused append appends nothing.
    for (R_xlen_t i = 0; i < count; ++i) {
      SEXP s = STRING_ELT(values, i);
      if (s != NA_STRING && !arx::IsUtf8(CHAR(s)))
        throw arx::Error("string " + std::to_string(i + 1) + " is not valid UTF-8 text, which '" +
                         node.path() + "' stores");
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
    return R_NilValue;
  });
}

SEXP C_arx_read(SEXP ptr, SEXP path, SEXP start, SEXP count) {
  return Guarded([&] {
    arx::File &file = FileArgument(ptr);
    const char *nodePath = StringArgument(path, "path");
    const double first = NumberArgument(start, "start");
    const double wanted = NumberArgument(count, "count");
    arx::Node &node = file.Get(nodePath);
    if (!node.IsArray()) throw arx::Error("cannot read '" + node.path() + "': it is a group");
    if (!std::isfinite(first) || first < 1 || first != std::floor(first))
      throw arx::Error("start must be a whole number of at least 1");
    // Past 2^53 a double no longer holds every whole number, and the conversion
    // below would overflow.
    if (first > 9007199254740992.0 || wanted > 9007199254740992.0)
      throw arx::Error("start and count must be at most 2^53");
    const int64_t begin = int64_t(first) - 1;
    int64_t n = 0;
    if (ISNAN(wanted)) {
      n = node.length() - begin;
    } else {
      if (!std::isfinite(wanted) || wanted < 0 || wanted != std::floor(wanted))
        throw arx::Error("count must be a whole number of at least 0, or NA");
      n = int64_t(wanted);
    }
    node.CheckSlice(begin, n);
    const bool strings = node.type() == arx::ElementType::String;
    SEXP result = Keep(CallR([&] { return Rf_allocVector(strings ? STRSXP : INTSXP, R_xlen_t(n)); }));
    if (!strings) {
      node.ReadInts(begin, n, INTEGER(result));
    } else {
      node.ReadStrings(begin, n, [&](int64_t firstRead, int64_t piece, const char *const *values) {
        CallR([&] {
          for (int64_t i = 0; i < piece; ++i)
            SET_STRING_ELT(result, R_xlen_t(firstRead + i),
                           values[i] == nullptr ? NA_STRING : Rf_mkCharCE(values[i], CE_UTF8));
        });
      });
    }
    return result;
  });
}

SEXP C_arx_length(SEXP ptr, SEXP path) {
  return Guarded([&] {
    arx::File &file = FileArgument(ptr);
    arx::Node &node = file.Get(StringArgument(path, "path"));
    if (!node.IsArray()) throw arx::Error("'" + node.path() + "' is a group, it has no length");
    return Count(node.length());
  });
}

SEXP C_arx_exists(SEXP ptr, SEXP path) {
  return Guarded([&] {
    arx::File &file = FileArgument(ptr);
    const char *nodePath = StringArgument(path, "path");
    file.RequireOpen();
    const bool exists = file.Find(nodePath) != nullptr;
    return CallR([&] { return Rf_ScalarLogical(exists); });
  });
}

SEXP C_arx_nodes(SEXP ptr) {
  return Guarded([&] {
    arx::File &file = FileArgument(ptr);
    file.RequireOpen();
    const std::vector<std::string> paths = file.ArrayPaths();
    return CallR([&] {
      SEXP result = PROTECT(Rf_allocVector(STRSXP, R_xlen_t(paths.size())));
      for (size_t i = 0; i < paths.size(); ++i)
        SET_STRING_ELT(result, R_xlen_t(i), Rf_mkChar(paths[i].c_str()));
      UNPROTECT(1);
      return result;
    });
  });
}

SEXP C_arx_type(SEXP ptr, SEXP path) {
  return Guarded([&] {
    arx::File &file = FileArgument(ptr);
    arx::Node &node = file.Get(StringArgument(path, "path"));
    return String(node.IsArray() ? arx::ElementTypeName(node.type()) : "group");
  });
}

}  // extern "C"
