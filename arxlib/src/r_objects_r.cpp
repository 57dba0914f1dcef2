/*
 * Recognizes arxlib's R objects and gets the C++ file out of them. A node object is checked layer
 * by layer: class, elements, then pointer tag. A mismatch yields nullptr, not an R error.
 */
#include <cstring>

#include "r_objects.h"

namespace arxr {

namespace {

SEXP fileTag = nullptr;

bool HasClass(SEXP object, const char *name) {
  if (TYPEOF(object) != VECSXP) return false;
  SEXP klass = Rf_getAttrib(object, R_ClassSymbol);
  if (TYPEOF(klass) != STRSXP) return false;
  for (R_xlen_t i = 0; i < XLENGTH(klass); ++i)
    if (std::strcmp(CHAR(STRING_ELT(klass, i)), name) == 0) return true;
  return false;
}

// Element of a named list, or nullptr.
SEXP ListElement(SEXP list, const char *name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (TYPEOF(names) != STRSXP || XLENGTH(names) != XLENGTH(list)) return nullptr;
  for (R_xlen_t i = 0; i < XLENGTH(list); ++i)
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(list, i);
  return nullptr;
}

}  // namespace

void InitObjects() {
  // Symbols are never garbage collected, so the tag needs no protection.
  fileTag = Rf_install("arx_file");
}

SEXP FileTag() { return fileTag; }

arx::File *FileFromPointer(SEXP ptr) {
  // The tag must match before the cast; a cleared pointer still passes and gives nullptr.
  if (TYPEOF(ptr) != EXTPTRSXP || R_ExternalPtrTag(ptr) != fileTag) return nullptr;
  return static_cast<arx::File *>(R_ExternalPtrAddr(ptr));
}

arx::File *FileOfNodeObject(SEXP object, const char **path) {
  if (!HasClass(object, "arx_node")) return nullptr;
  SEXP file = ListElement(object, "file");
  SEXP nodePath = ListElement(object, "path");
  if (file == nullptr || nodePath == nullptr || !HasClass(file, "arx_file") ||
      TYPEOF(nodePath) != STRSXP || XLENGTH(nodePath) != 1 || STRING_ELT(nodePath, 0) == NA_STRING)
    return nullptr;
  SEXP ptr = ListElement(file, "ptr");
  if (ptr == nullptr) return nullptr;
  *path = CHAR(STRING_ELT(nodePath, 0));
  // *path points into the R string, so it lasts only while that string does; it is set even if
  // this returns nullptr.
  return FileFromPointer(ptr);
}

}  // namespace arxr
