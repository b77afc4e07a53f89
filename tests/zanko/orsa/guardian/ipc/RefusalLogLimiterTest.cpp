// Which refusals get a line of their own, and when the count of the others
// is reported, for patterns of arrival on a clock the test moves.

#include "zanko/orsa/guardian/ipc/thrift/RefusalLogLimiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace zanko {
namespace orsa {
namespace guardian {
namespace ipc {
namespace {

using std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// One step of a pattern: at `at_ms`, either a refusal ("R") or the owner's
// timer asking for the count ("T"). What is written: for a refusal, the count
// reported before its line (0: none) and whether it gets its line; for the
// timer, the count it reports.
struct Step {
  int at_ms;
  char what;
  long count;
  bool line;
};

struct Pattern {
  const char* name;
  std::vector<Step> steps;
};

TEST(RefusalLogLimiterTest, AFewLinesAnIntervalAndTheRestCountedOnce) {
  const Pattern patterns[] = {
      {"a refusal now and then: each gets its line",
       {{0, 'R', 0, true}, {1500, 'R', 0, true}, {4000, 'R', 0, true}}},
      {"a burst: three lines, the rest counted when the next interval begins",
       {{0, 'R', 0, true},
        {1, 'R', 0, true},
        {2, 'R', 0, true},
        {3, 'R', 0, false},
        {4, 'R', 0, false},
        {1000, 'R', 2, true}}},
      {"a burst that stops: the timer reports the count after the interval, once",
       {{0, 'R', 0, true},
        {1, 'R', 0, true},
        {2, 'R', 0, true},
        {3, 'R', 0, false},
        {999, 'T', 0, false},
        {1000, 'T', 1, false},
        {1001, 'T', 0, false},
        {1200, 'R', 0, true}}},
      {"the first refusal after a quiet spell gets its line, the count before it",
       {{0, 'R', 0, true},
        {10, 'R', 0, true},
        {20, 'R', 0, true},
        {30, 'R', 0, false},
        {30, 'R', 0, false},
        {60000, 'R', 2, true},
        {60001, 'R', 0, true}}},
      {"a steady flood: three lines and one count each interval",
       {{0, 'R', 0, true},
        {0, 'R', 0, true},
        {0, 'R', 0, true},
        {500, 'R', 0, false},
        {1000, 'R', 1, true},
        {1000, 'R', 0, true},
        {1500, 'R', 0, true},
        {1999, 'R', 0, false},
        {1999, 'R', 0, false},
        {2000, 'R', 2, true}}},
      {"the interval begins with its first refusal, not on a fixed grid",
       {{0, 'R', 0, true},
        {5000, 'R', 0, true},
        {5600, 'R', 0, true},
        {5700, 'R', 0, true},
        {5800, 'R', 0, false},
        {5999, 'T', 0, false},
        {6000, 'T', 1, false}}},
      {"nothing refused: the timer has nothing to report",
       {{0, 'T', 0, false}, {5000, 'T', 0, false}}},
  };
  for (const Pattern& pattern : patterns) {
    SCOPED_TRACE(pattern.name);
    TimePoint now{};
    RefusalLogLimiter limiter(3, milliseconds(1000), [&now] { return now; });
    for (const Step& step : pattern.steps) {
      SCOPED_TRACE("at " + std::to_string(step.at_ms) + " ms");
      now = TimePoint{} + milliseconds(step.at_ms);
      if (step.what == 'R') {
        const RefusalLogLimiter::Verdict verdict = limiter.Refused();
        EXPECT_EQ(verdict.not_logged, step.count);
        EXPECT_EQ(verdict.write_line, step.line);
      } else {
        EXPECT_EQ(limiter.TakeNotLogged(), step.count);
      }
    }
  }
}

TEST(RefusalLogLimiterTest, ATimerSetForTheRestFiresNoEarlierThanTheIntervalEnds) {
  TimePoint now{};
  RefusalLogLimiter limiter(1, milliseconds(1000), [&now] { return now; });
  EXPECT_FALSE(limiter.HoldsBack());
  limiter.Refused();
  now += std::chrono::microseconds(300500);
  limiter.Refused();
  EXPECT_TRUE(limiter.HoldsBack());
  const milliseconds left = limiter.UntilIntervalEnds();
  EXPECT_EQ(left, milliseconds(700));
  now += left;
  EXPECT_EQ(limiter.TakeNotLogged(), 1);
  EXPECT_FALSE(limiter.HoldsBack());
  EXPECT_EQ(limiter.UntilIntervalEnds(), milliseconds(0));
}

}  // namespace
}  // namespace ipc
}  // namespace guardian
}  // namespace orsa
}  // namespace zanko
