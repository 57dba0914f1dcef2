// CProgress members that talk to R: console and connection output, the
// interrupt check, and the job status shown on every line.
#include <R.h>
#include <Rinternals.h>

#include "host/routines.h"
#include "import/connection_r.h"
#include "import/progress.h"

namespace korvane {

namespace {

struct Line {
  Rconnection connection;
  SEXP connectionObject;
  bool completed;
  const char *bar;
  double percent;
  const char *duration;
};

template <class... Args>
void Emit(Rconnection connection, const char *format, Args... args) {
  if (connection == nullptr) {
    Rprintf(format, args...);
  } else {
    ConnPrintf(connection, format, args...);
    ConnFlush(connection);
  }
}

// Console lines start with a carriage return and overwrite one another; connection
// lines are one per display.
void EmitLine(void *data) {
  const Line &line = *static_cast<const Line *>(data);
  const bool console = line.connection == nullptr;
  if (!console && line.connectionObject != nullptr &&
      !ConnStillOpen(line.connectionObject, line.connection))
    return;
  if (!line.completed) {
    if (JobCount > 0)
      Emit(line.connection,
           console ? "\r[%s] %2.0f%% (%d/%d), ETC: %s        " : "[%s] %2.0f%% (%d/%d), ETC: %s\n",
           line.bar, line.percent, JobIndex, JobCount, line.duration);
    else
      Emit(line.connection, console ? "\r[%s] %2.0f%%, ETC: %s        " : "[%s] %2.0f%%, ETC: %s\n",
           line.bar, line.percent, line.duration);
  } else {
    if (JobCount > 0)
      Emit(line.connection,
           console ? "\r[%s] 100%% (%d/%d), completed, %s\n" : "[%s] 100%% (%d/%d), completed, %s\n",
           line.bar, JobIndex, JobCount, line.duration);
    else
      Emit(line.connection, console ? "\r[%s] 100%%, completed, %s\n" : "[%s] 100%%, completed, %s\n",
           line.bar, line.duration);
  }
}

void CheckInterruptCallback(void *) { R_CheckUserInterrupt(); }

}  // namespace

CProgress::CProgress(int64_t total, SEXP connection) : CProgress() {
  if (connection != nullptr && !Rf_isNull(connection)) {
    Connection = ConnFromObject(connection);
    ConnectionObject = connection;
  }
  Reset(total);
}

// A connection's writer may raise an R error (a locked text-connection variable, a
// full disk): it runs as its own top-level call, so the error ends only this line.
void CProgress::PrintLine(bool completed, const char *bar, double percent, const char *duration) {
  Line line{Connection, ConnectionObject, completed, bar, percent, duration};
  R_ToplevelExec(EmitLine, &line);
}

bool CProgress::CheckInterrupt() { return R_ToplevelExec(CheckInterruptCallback, nullptr); }

}  // namespace korvane

extern "C" SEXP KRV_SetJobStatus(SEXP job, SEXP jobs) {
  korvane::JobIndex = Rf_asInteger(job);
  korvane::JobCount = Rf_asInteger(jobs);
  return R_NilValue;
}
