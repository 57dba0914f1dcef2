/*
 * Writes text through R's connection record and checks that the record may still be used. A caller
 * holds the record together with its R object and can ask ConnStillOpen before printing or
 * flushing.
 */
#include "import/connection_r.h"

#include <R_ext/Connections.h>
#include <stdarg.h>

#if !defined(R_CONNECTIONS_VERSION) || R_CONNECTIONS_VERSION != 1
#error "korvane knows version 1 of R's connection record only."
#endif

Rconnection ConnFromObject(SEXP object) { return R_GetConnection(object); }

int ConnCanWrite(Rconnection con) { return con->isopen && con->canwrite; }

int ConnStillOpen(SEXP object, Rconnection con) {
  const int number = Rf_asInteger(object);
  SEXP call = PROTECT(Rf_lang1(Rf_install("getAllConnections")));
  SEXP open = PROTECT(Rf_eval(call, R_BaseEnv));
  int listed = 0;
  for (R_xlen_t i = 0; i < XLENGTH(open) && !listed; ++i) listed = INTEGER(open)[i] == number;
  UNPROTECT(2);
  /* The number must be listed first, because R_GetConnection raises an error for one not in use.
     con->id is read only once the object leads to this record again. */
  if (!listed || R_GetConnection(object) != con) return 0;
  SEXP id = Rf_getAttrib(object, Rf_install("conn_id"));
  if (TYPEOF(id) != EXTPTRSXP || R_ExternalPtrAddr(id) != con->id) return 0;
  return con->isopen && con->canwrite;
}

int ConnPrintf(Rconnection con, const char *format, ...) {
  va_list args;
  va_start(args, format);
  const int result = con->vfprintf(con, format, args);
  va_end(args);
  return result;
}

void ConnFlush(Rconnection con) {
  if (con->fflush != NULL) con->fflush(con);
}
