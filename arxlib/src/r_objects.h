// How containers appear in R.
//
// An "arx_file" is list(ptr = <external pointer to arx::File>, path = <file path>);
// an "arx_node" is list(file = <arx_file>, path = <node path, "" for the root>).
// The helpers that inspect such objects never raise an R error, so the C-callables
// can use them too.
#pragma once

#include <R.h>
#include <Rinternals.h>

#include "container.h"

namespace arxr {

void InitObjects();  // at load: the pointer tag

SEXP FileTag();
// nullptr unless ptr is an external pointer made by arxlib that still holds a file.
arx::File *FileFromPointer(SEXP ptr);
// nullptr unless object is a well-formed "arx_node"; *path then is its node path.
arx::File *FileOfNodeObject(SEXP object, const char **path);

void RegisterCallables();

}  // namespace arxr
