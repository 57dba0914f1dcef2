// CProgress: progress of a long loop over a known number of work units, shown as a
// 50-character bar, the percentage done and an estimated time to completion (ETC),
// on the R console or an R connection, with a user-interrupt check while it runs.
//
// Calling order: construct, Reset(n), then Forward() as work advances; Reset may
// start a new run on the same object. Everything runs on R's main thread.
#pragma once

#include <cstdint>
#include <vector>

// R's own types, kept opaque here so the plain parts build without R headers.
typedef struct SEXPREC *SEXP;
typedef struct Rconn *Rconnection;

namespace korvane {

// Shown in parentheses, "JobIndex/JobCount", on every progress line while JobCount > 0.
// Both 0 at load; set by KRV_SetJobStatus.
extern int32_t JobIndex;
extern int32_t JobCount;

// Width of the bar in characters.
constexpr int kProgressBarWidth = 50;

// Formats a duration in seconds ("42s", "1.5m", "2.0h", "3.0d", "1.2 years"), or
// "---" when it is not finite. The text lives in one process-wide 64-byte buffer
// and stays valid until the next call.
const char *DurationText(double seconds);

// Fills `bar` (kProgressBarWidth + 1 bytes) with the bar for `fraction` of the work
// done: '=' for the share done, '>' at the head while running, '.' for the rest.
// The fraction is taken within [0, 1].
void FillProgressBar(char *bar, double fraction, bool started);

class __attribute__((visibility("default"))) CProgress {
 public:
  struct HistoryEntry {
    double Fraction;  // Current / Total at that moment
    int64_t Time;     // clock seconds
  };

  int64_t Total;                      // work units of the run; 0 or less: inactive
  int64_t Current;                    // work units done so far
  double StepPoint;                   // running display threshold
  double StepSize;                    // Total / min(Total, 100)
  int64_t NextShow;                   // Current at which the next display attempt happens
  std::vector<HistoryEntry> History;  // one entry per display attempt, plus one from Reset
  int64_t StartTime;                  // clock time of the last Reset
  int64_t LastShowTime;               // clock time of the previous ShowProgress call
  int64_t LastCheckTime;              // clock time of the previous interrupt check
  Rconnection Connection;             // output target; null: the R console
  // The R object of Connection. R code run during the loop may close it, which
  // frees Connection: every line first checks through this object that it is
  // still the same open connection, and is dropped otherwise.
  SEXP ConnectionObject;

  // Inactive, console output; the timing fields are set by Reset.
  CProgress();
  // Output to `connection` (R NULL or a null pointer: the console), then Reset(total).
  // R_GetConnection may raise an R error for a non-connection: call this only with
  // a checked connection object.
  CProgress(int64_t total, SEXP connection);

  void Reset(int64_t total);
  // Records `step` more units done; may display, and checks for a user interrupt at
  // most once per clock second. Throws UserInterrupt (an ArxKit::ErrArxKit reading
  // "User interrupts!") when the user interrupted.
  void Forward(int64_t step);
  // Records a history entry and prints a line if enough time has passed.
  void ShowProgress();

 private:
  // Writes one running or completed line to the console or the connection
  // (then flushes the connection). Output failures are ignored.
  void PrintLine(bool completed, const char *bar, double percent, const char *duration);
  // False when the user interrupted (R_CheckUserInterrupt under R_ToplevelExec).
  static bool CheckInterrupt();
};

}  // namespace korvane
