#include "import/connection_r.h"

#include <R_ext/Connections.h>
#include <stdarg.h>

#if !defined(R_CONNECTIONS_VERSION) || R_CONNECTIONS_VERSION != 1
#error "korvane knows version 1 of R's connection record only."
#endif

Rconnection ConnFromObject(SEXP object) { return R_GetConnection(object); }

int ConnCanWrite(Rconnection con) { return con->isopen && con->canwrite; }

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
