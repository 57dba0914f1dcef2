// Output to an R connection. The connection record's members are named `class`
// and `private`, so R's header is only included from C (connection_r.c).
#pragma once

#include <Rinternals.h>

// Opaque here; R_ext/Connections.h declares the same type with its members.
typedef struct Rconn *Rconnection;

#ifdef __cplusplus
extern "C" {
#endif

// The record of a connection object; raises an R error for anything else, so
// call it before any C++ object of the call exists.
Rconnection ConnFromObject(SEXP object);
// Non-zero when the connection is open and can be written to.
int ConnCanWrite(Rconnection con);
// Non-zero when `object` still names the connection record `con` and it is open
// for writing. R frees a record when its connection is closed and may reuse both
// its number and its memory, so this asks R which connections exist and compares
// the record and its identity before `con` is touched. May raise an R error (it
// allocates): call it under R_ToplevelExec.
int ConnStillOpen(SEXP object, Rconnection con);
// Hands the format and arguments to the connection's own vfprintf; returns its result.
int ConnPrintf(Rconnection con, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
// Calls the connection's fflush member.
void ConnFlush(Rconnection con);

#ifdef __cplusplus
}
#endif
