/*
 * Checks what the progress reporter prints and when: first the duration text and the bar as plain
 * functions, then whole runs driven through Reset, Forward and ShowProgress. A run ends in
 * PrintLine and CheckInterrupt, which write to variables at file level that the tests read back,
 * while time comes from FakeClock, so nothing has to wait. The fixture clears those variables and
 * installs the clock before a test body makes its reporter, because its tests share them. Some
 * tests also read the reporter's own History, StepSize, NextShow and Current.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "host/arxkit_error.h"
#include "import/clock.h"
#include "import/progress.h"

using korvane::CProgress;

// The R side of CProgress (printing, interrupt check) replaced by recorders, and
// a clock the tests move by hand.
namespace {

struct PrintedLine {
  bool completed;
  std::string bar;
  double percent;
  std::string duration;
};

std::vector<PrintedLine> printed;
int interruptChecks = 0;
bool userInterrupted = false;
int64_t fakeNow = 0;

int64_t FakeClock() { return fakeNow; }

}  // namespace

// A member must be defined in a namespace that encloses its class, so this and CheckInterrupt
// stand outside the anonymous one. The record keeps std::string copies, which stay good after the
// caller's buffers are gone.
void CProgress::PrintLine(bool completed, const char *bar, double percent, const char *duration) {
  printed.push_back({completed, bar, percent, duration});
}

// True means go on; after a false answer Forward throws, as the interrupt test shows.
bool CProgress::CheckInterrupt() {
  ++interruptChecks;
  return !userInterrupted;
}

namespace {

class Progress : public ::testing::Test {
 protected:
  void SetUp() override {
    printed.clear();
    interruptChecks = 0;
    userInterrupted = false;
    fakeNow = 1000;
    korvane::SetClockReader(FakeClock);
  }
  void TearDown() override { korvane::SetClockReader(nullptr); }

  // Runs `progress` to its end, moving the clock by `secondsPerUnit` before each unit.
  static void RunTo(CProgress &progress, int64_t units, int64_t secondsPerUnit) {
    // The clock moves before Forward, so a unit's own time already counts in the line it may
    // print.
    for (int64_t i = 0; i < units; ++i) {
      fakeNow += secondsPerUnit;
      progress.Forward(1);
    }
  }

  // Current at each display attempt after Reset's own entry.
  static std::vector<int64_t> AttemptPoints(const CProgress &progress) {
    // Reset leaves two entries in History, so the attempts of Forward start at index 2. Rounding
    // undoes the division by Total: 0.07 * 100 is slightly above 7 in doubles, and llround gives
    // 7.
    std::vector<int64_t> points;
    for (size_t i = 2; i < progress.History.size(); ++i)
      points.push_back(std::llround(progress.History[i].Fraction * progress.Total));
    return points;
  }
};

// The unit is chosen from the unrounded seconds, so a value just below a boundary rounds up inside
// the smaller unit: 3599 / 60 = 59.98 prints as 60.0m, not 1.0h. A year counts 365 days, and
// values that are not finite give dashes.
TEST(DurationText, FormatsEachRangeAtItsBoundaries) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double seconds;
    const char *text;
  } cases[] = {
      {0, "0s"},           {59.4, "59s"},          {59.6, "60s"},
      {60, "1.0m"},        {3599, "60.0m"},        {3600, "1.0h"},
      {86399, "24.0h"},    {86400, "1.0d"},        {31535999, "365.0d"},
      {31536000, "1.0 years"}, {63072000, "2.0 years"},
      {std::nan(""), "---"}, {inf, "---"},          {-inf, "---"},
  };
  for (const auto &c : cases) EXPECT_STREQ(korvane::DurationText(c.seconds), c.text) << c.seconds;
}

// A fraction of 0.49 is 24.5 of 50 cells and shows 25 done, then the head. At 0.99 the 49.5 cells
// become 50, which leaves no room for a head.
TEST(ProgressBar, ShowsDoneHeadAndRest) {
  const struct {
    double fraction;
    bool started;
    std::string bar;
  } cases[] = {
      {0.0, false, std::string(50, '.')},
      {0.0, true, ">" + std::string(49, '.')},
      {0.49, true, std::string(25, '=') + ">" + std::string(24, '.')},
      {0.99, true, std::string(50, '=')},
      {1.0, true, std::string(50, '=')},
      // Past the end, or below 0, the bar keeps its 50 characters.
      {1.7, true, std::string(50, '=')},
      {-0.3, true, ">" + std::string(49, '.')},
  };
  for (const auto &c : cases) {
    // One more than the width, for the terminating null that std::string(bar) relies on.
    char bar[korvane::kProgressBarWidth + 1];
    korvane::FillProgressBar(bar, c.fraction, c.started);
    EXPECT_EQ(std::string(bar), c.bar) << c.fraction;
  }
}

TEST_F(Progress, FreshResetPrintsTheEmptyBarWithoutEstimate) {
  CProgress progress;
  progress.Reset(10);
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_FALSE(printed[0].completed);
  EXPECT_EQ(printed[0].bar, std::string(50, '.'));
  EXPECT_EQ(printed[0].percent, 0.0);
  EXPECT_EQ(printed[0].duration, "---");
  EXPECT_EQ(progress.History.size(), 2u);
  // Room for a whole run: the 250-unit run below ends with 2 + 100 = 102 entries.
  EXPECT_GE(progress.History.capacity(), 128u);
}

TEST_F(Progress, InactiveReporterDoesNothing) {
  for (int64_t total : {0, -1, -100}) {
    CProgress progress;
    progress.Reset(total);
    // The clock moves 50 s here, enough for lines and interrupt checks if the reporter were
    // active.
    RunTo(progress, 5, 10);
    EXPECT_EQ(progress.Current, 0);
    EXPECT_TRUE(progress.History.empty());
  }
  EXPECT_TRUE(printed.empty());
  EXPECT_EQ(interruptChecks, 0);
}

TEST_F(Progress, SecondResetBeforeAnyProgressStaysQuiet) {
  CProgress progress;
  progress.Reset(10);
  progress.Reset(20);
  EXPECT_EQ(printed.size(), 1u);
  // Once the run has advanced, the next Reset shows its first line again.
  progress.Forward(1);
  // Forward(1) printed nothing, as the clock stood still, so the second line counted below comes
  // from this Reset.
  progress.Reset(5);
  EXPECT_EQ(printed.size(), 2u);
}

TEST_F(Progress, DisplayAttemptsFollowTheThresholds) {
  CProgress every;
  every.Reset(7);
  RunTo(every, 7, 0);
  EXPECT_EQ(AttemptPoints(every), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7}));

  CProgress spaced;
  spaced.Reset(250);
  // A hundredth of the total. The thresholds 2.5, 5, 7.5 and 10 are met at whole units 2, 5, 7 and
  // 10.
  EXPECT_DOUBLE_EQ(spaced.StepSize, 2.5);
  RunTo(spaced, 250, 0);
  const std::vector<int64_t> points = AttemptPoints(spaced);
  ASSERT_EQ(points.size(), 100u);
  EXPECT_EQ(std::vector<int64_t>(points.begin(), points.begin() + 6),
            (std::vector<int64_t>{2, 5, 7, 10, 12, 15}));
  EXPECT_EQ(points.back(), 250);
  EXPECT_EQ(spaced.History.capacity(), 128u);  // no growth during a run

  // A step over several thresholds is one attempt.
  CProgress jump;
  jump.Reset(100);
  jump.Forward(30);
  jump.Forward(1);
  EXPECT_EQ(AttemptPoints(jump), (std::vector<int64_t>{30, 31}));
}

TEST_F(Progress, BarAtZeroFortyNineNinetyNineAndAll) {
  CProgress progress;
  progress.Reset(100);
  RunTo(progress, 100, 5);  // every attempt is 5 s after the previous one: all print
  // Reset's line plus one for each of the 100 units, so an index into printed is also the
  // percentage shown.
  ASSERT_EQ(printed.size(), 101u);
  EXPECT_EQ(printed[0].bar, std::string(50, '.'));
  EXPECT_EQ(printed[49].bar, std::string(25, '=') + ">" + std::string(24, '.'));
  EXPECT_EQ(printed[49].percent, 49.0);
  EXPECT_EQ(printed[99].bar, std::string(50, '='));
  // The bar is already full at 99 %, so the completed flag is what tells the last line apart.
  EXPECT_FALSE(printed[99].completed);
  EXPECT_TRUE(printed[100].completed);
  EXPECT_EQ(printed[100].bar, std::string(50, '='));
  EXPECT_EQ(printed[100].duration, "8.3m");  // 500 s since Reset
}

TEST_F(Progress, RunningLinesNeedFiveSecondsSinceThePreviousAttempt) {
  CProgress progress;
  progress.Reset(10);
  // The gap is measured between attempts, not printed lines; otherwise a line would appear after
  // the second unit, at 6 s. The final line is printed whatever the gap.
  RunTo(progress, 10, 3);  // 30 s in all, but never 5 s between two attempts
  ASSERT_EQ(printed.size(), 2u);
  EXPECT_FALSE(printed[0].completed);
  EXPECT_TRUE(printed[1].completed);
  EXPECT_EQ(printed[1].duration, "30s");
}

TEST_F(Progress, EstimateUsesTheEntryTwentyAttemptsBack) {
  CProgress progress;
  progress.Reset(100);
  RunTo(progress, 1, 5);
  // 5 s for 1 %: 99 % to go takes 495 s.
  EXPECT_EQ(printed.back().duration, "8.2m");
  RunTo(progress, 29, 5);
  // The window now starts at 10 %: 100 s for 20 %, 70 % to go.
  EXPECT_EQ(printed.back().percent, 30.0);
  EXPECT_EQ(printed.back().duration, "5.8m");

  // No gain since the window's start: no estimate.
  CProgress stalled;
  stalled.Reset(100);
  fakeNow += 10;
  // Called directly, without a Forward: 10 s is enough for a line to print, but the fraction is
  // still 0, so there is no pace to work from.
  stalled.ShowProgress();
  EXPECT_EQ(printed.back().duration, "---");
}

TEST_F(Progress, InterruptIsCheckedOncePerClockSecond) {
  CProgress progress;
  progress.Reset(1000);
  RunTo(progress, 50, 0);
  EXPECT_EQ(interruptChecks, 0);
  RunTo(progress, 5, 1);
  EXPECT_EQ(interruptChecks, 5);

  userInterrupted = true;
  fakeNow += 1;
  try {
    progress.Forward(1);
    FAIL() << "no exception";
  } catch (const ArxKit::ErrArxKit &e) {
    EXPECT_STREQ(e.what(), "User interrupts!");
  }
  // 50 + 5 + 1: the unit is counted before the interrupt is thrown.
  EXPECT_EQ(progress.Current, 56);
}

TEST_F(Progress, ForwardPastTheEndKeepsTheBarAndShowsNoMoreLines) {
  CProgress progress;
  progress.Reset(4);
  RunTo(progress, 4, 0);
  const size_t lines = printed.size();
  progress.Forward(3);
  progress.ShowProgress();
  // Seven units of 4 would be 175 %, yet the two calls together add a single line, held at 100 %.
  ASSERT_EQ(printed.size(), lines + 1);
  EXPECT_EQ(printed.back().bar, std::string(50, '='));
  EXPECT_EQ(printed.back().percent, 100.0);

  CProgress overshoot;
  overshoot.Reset(10);
  overshoot.Forward(25);
  EXPECT_TRUE(printed.back().completed);
  EXPECT_EQ(printed.back().bar, std::string(50, '='));
  // The threshold stays at the total instead of moving on beyond it.
  EXPECT_EQ(overshoot.NextShow, 10);
}

}  // namespace
