// The R-free part of CProgress: thresholds, history, the ETC estimate and the bar.
// Printing and the interrupt check live in progress_r.cpp.
#include "import/progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "host/arxkit_error.h"
#include "import/clock.h"

namespace korvane {

int32_t JobIndex = 0;
int32_t JobCount = 0;

namespace {

// Every estimate compares the newest fraction with the one this many attempts back.
constexpr size_t kEstimateWindow = 20;
constexpr size_t kHistoryReserve = 128;  // 1 + 1 + at most 100 attempts per run
constexpr double kShowIntervalSeconds = 5;
constexpr double kCheckIntervalSeconds = 0.25;

double ClampFraction(double fraction) { return std::min(1.0, std::max(0.0, fraction)); }

}  // namespace

const char *DurationText(double seconds) {
  static char text[64];
  if (!std::isfinite(seconds)) return "---";
  if (seconds < 60)
    std::snprintf(text, sizeof(text), "%.0fs", seconds);
  else if (seconds < 3600)
    std::snprintf(text, sizeof(text), "%.1fm", seconds / 60);
  else if (seconds < 86400)
    std::snprintf(text, sizeof(text), "%.1fh", seconds / 3600);
  else if (seconds < 31536000)
    std::snprintf(text, sizeof(text), "%.1fd", seconds / 86400);
  else
    std::snprintf(text, sizeof(text), "%.1f years", seconds / 31536000);
  return text;
}

void FillProgressBar(char *bar, double fraction, bool started) {
  const int done = static_cast<int>(std::lround(kProgressBarWidth * ClampFraction(fraction)));
  std::memset(bar, '.', kProgressBarWidth);
  std::memset(bar, '=', done);
  if (done < kProgressBarWidth && started) bar[done] = '>';
  bar[kProgressBarWidth] = '\0';
}

CProgress::CProgress() : Total(0), Current(0), Connection(nullptr), ConnectionObject(nullptr) {}

void CProgress::Reset(int64_t total) {
  // A reporter reset again before it advanced has already shown its first line.
  const bool showAtStart = Total == 0 || Current > 0;
  Total = total;
  Current = 0;
  if (total <= 0) return;

  StepSize = static_cast<double>(total) / static_cast<double>(std::min<int64_t>(total, 100));
  StepPoint = StepSize;
  NextShow = static_cast<int64_t>(StepSize);

  const int64_t now = _time64();
  StartTime = LastShowTime = LastCheckTime = now;
  History.clear();
  History.reserve(kHistoryReserve);
  History.push_back({0.0, now});
  if (showAtStart) ShowProgress();
}

void CProgress::Forward(int64_t step) {
  if (Total <= 0) return;
  // Units beyond Total count, but the completed line has been shown once already.
  const bool wasComplete = Current >= Total;
  Current += step;
  if (!wasComplete && Current >= NextShow) {
    if (Current >= Total) {
      NextShow = Total;
    } else {
      // One display attempt however many thresholds the step jumped over.
      int64_t threshold;
      do {
        StepPoint += StepSize;
        threshold = static_cast<int64_t>(StepPoint);
      } while (threshold <= Current);
      NextShow = std::min(threshold, Total);
    }
    ShowProgress();
  }

  // Whole-second clock: the interpreter is re-entered at most once per tick.
  const int64_t now = _time64();
  if (_difftime64(now, LastCheckTime) > kCheckIntervalSeconds) {
    LastCheckTime = now;
    if (!CheckInterrupt()) throw UserInterrupt();
  }
}

void CProgress::ShowProgress() {
  if (Total <= 0) return;
  const double fraction =
      ClampFraction(static_cast<double>(Current) / static_cast<double>(Total));
  char bar[kProgressBarWidth + 1];
  FillProgressBar(bar, fraction, Current > 0);

  const size_t base = History.size() > kEstimateWindow ? History.size() - kEstimateWindow : 0;
  const int64_t now = _time64();
  History.push_back({fraction, now});
  const double sinceLastAttempt = _difftime64(now, LastShowTime);
  const double gained = fraction - History[base].Fraction;
  const double etc = gained > 0
                         ? _difftime64(now, History[base].Time) / gained * (1 - fraction)
                         : std::numeric_limits<double>::quiet_NaN();
  LastShowTime = now;

  if (Current < Total) {
    if (sinceLastAttempt < kShowIntervalSeconds && Current > 0) return;
    PrintLine(false, bar, 100 * fraction, DurationText(etc));
  } else {
    PrintLine(true, bar, 100.0, DurationText(_difftime64(now, StartTime)));
  }
}

}  // namespace korvane
