/*
 * Checks the millisecond timers, the local calendar time and the sleep function against the real
 * clock, with no fake time source. Timer cases either place the start far enough from now that the
 * test's own running time cannot matter, or bracket a call between two clock readings. Where a
 * tick could fall between two readings, the test repeats the attempt and fails if no attempt
 * succeeds.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "support/EnvOverride.h"
#include "support/TestSupport.h"
#include "util/Timers.h"

namespace {

// A timer whose start lies the given distance from now on the timer clock (positive: ahead
// of it, which only a hand-set timer can be).
TTimer TimerStartedAt(std::int64_t offsetFromNowMs, std::int64_t length) {
  return TTimer{MonotonicMs() + offsetFromNowMs, length};
}

struct ElapsedCase {
  const char* name;
  std::int64_t startOffsetMs;
  std::int64_t length;
  bool elapsed;
};

class TimerElapsedTest : public testing::TestWithParam<ElapsedCase> {};

TEST_P(TimerElapsedTest, ComparesTheDistanceFromStartWithTheLength) {
  const ElapsedCase& c = GetParam();
  // The distance counts in both directions: a start 60000 ms ahead with length 1000 has elapsed,
  // while one 50 ms ahead with length 60000 has not. With length -1 even distance 0 is enough.
  EXPECT_EQ(TimerElapsed(TimerStartedAt(c.startOffsetMs, c.length)), c.elapsed);
}

// Offsets keep a wide margin from the length so that the time the test itself takes
// cannot change the answer.
INSTANTIATE_TEST_SUITE_P(Cases, TimerElapsedTest,
                         testing::Values(ElapsedCase{"RecentStartWithinLength", -50, 60000, false},
                                         ElapsedCase{"PastStartBeyondLength", -60000, 1000, true},
                                         ElapsedCase{"StartAheadBeyondLength", 60000, 1000, true},
                                         ElapsedCase{"StartAheadWithinLength", 50, 60000, false},
                                         ElapsedCase{"NegativeLengthAtOnce", 0, -1, true},
                                         ElapsedCase{"HugeLengthNeverInSight", -86400000, INT64_MAX,
                                                     false}),
                         [](const testing::TestParamInfo<ElapsedCase>& testInfo) {
                           // The name becomes part of the test's name, so it must be unique in the
                           // list and free of spaces and punctuation.
                           return std::string(testInfo.param.name);
                         });

TEST(TimerTest, LengthZeroIsNotElapsedAtStartButOneMillisecondLater) {
  // Only a start, a check and a clock reading within one millisecond prove E == 0.
  bool provenAtZero = false;
  for (int attempt = 0; attempt < 1000 && !provenAtZero; ++attempt) {
    TTimer timer;
    TimerStart(timer, 0);
    const bool elapsed = TimerElapsed(timer);
    // The clock still showing the start value means the check before it saw distance 0 too;
    // otherwise the attempt proves nothing and is repeated.
    if (MonotonicMs() == timer.start) {
      EXPECT_FALSE(elapsed);
      provenAtZero = true;
    }
  }
  // Without this, a run where every attempt crossed a millisecond would pass with nothing checked.
  EXPECT_TRUE(provenAtZero);

  TTimer timer;
  TimerStart(timer, 0);
  EXPECT_EQ(timer.length, 0);
  ASSERT_TRUE(WaitFor([&] { return MonotonicMs() >= timer.start + 1; }));
  EXPECT_TRUE(TimerElapsed(timer));
}

TEST(TimerTest, StartAndRestartSetStartToNow) {
  struct Case {
    std::int64_t restartLength;
    std::int64_t expectedLength;
  };
  // A restart length of 0 keeps the 5000 set before; other values, negative ones included, replace
  // it.
  for (const Case c : {Case{0, 5000}, Case{250, 250}, Case{-3, -3}}) {
    SCOPED_TRACE(c.restartLength);
    TTimer timer{0, 0};
    std::int64_t before = MonotonicMs();
    TimerStart(timer, 5000);
    EXPECT_GE(timer.start, before);
    EXPECT_LE(timer.start, MonotonicMs());
    EXPECT_EQ(timer.length, 5000);

    // Moved an hour back, so that a restart leaving the start untouched fails the lower bound
    // below.
    timer.start -= 3600000;
    before = MonotonicMs();
    TimerRestart(timer, c.restartLength);
    EXPECT_GE(timer.start, before);
    EXPECT_LE(timer.start, MonotonicMs());
    EXPECT_EQ(timer.length, c.expectedLength);
  }
}

TEST(TimerTest, CheckRestartsOnlyAnElapsedTimer) {
  struct Case {
    const char* name;
    std::int64_t startOffsetMs;
    std::int64_t checkLength;
    bool fires;
    std::int64_t lengthAfter;
  };
  // Each timer has length 2000: a start 10000 ms ago has elapsed, one 100 ms ago has not.
  constexpr std::array<Case, 4> cases = {{
      {"ElapsedWithZeroKeepsLength", -10000, 0, true, 2000},
      {"ElapsedWithNewLength", -10000, 500, true, 500},
      {"NotElapsedWithZero", -100, 0, false, 2000},
      {"NotElapsedWithNewLength", -100, 500, false, 2000},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TTimer timer = TimerStartedAt(c.startOffsetMs, 2000);
    const TTimer old = timer;
    const std::int64_t before = MonotonicMs();
    EXPECT_EQ(TimerCheck(timer, c.checkLength), c.fires);
    EXPECT_EQ(timer.length, c.lengthAfter);
    if (c.fires) {
      EXPECT_GE(timer.start, before);
      EXPECT_FALSE(TimerElapsed(timer));
    } else {
      EXPECT_EQ(timer.start, old.start);
    }
  }
}

TEST(ZoneTest, NowFullTimeIsTheLocalCalendarTime) {
  // POSIX zone strings count westward, so KST-9 lies nine hours ahead of UTC, without daylight
  // saving.
  const EnvOverride zone("TZ", "KST-9");
  // Retry until the second did not change while reading.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const time_t before = ::time(nullptr);
    const TFullTime now = NowFullTime();
    if (::time(nullptr) != before) continue;
    struct tm expected{};
    ::localtime_r(&before, &expected);
    EXPECT_EQ(now.hour, expected.tm_hour);
    EXPECT_EQ(now.minute, expected.tm_min);
    EXPECT_EQ(now.second, expected.tm_sec);
    EXPECT_EQ(now.day, expected.tm_mday);
    EXPECT_EQ(now.month, expected.tm_mon + 1);
    EXPECT_EQ(now.year, expected.tm_year + 1900);
    struct tm utc{};
    ::gmtime_r(&before, &utc);
    // Checked against UTC as well, since both local readings could share a wrong zone: 20 h UTC
    // must give (20 + 9) % 24 = 5.
    EXPECT_EQ(now.hour, (utc.tm_hour + 9) % 24);
    return;
  }
  FAIL() << "the clock never stood still for a second";
}

TEST(SleepTest, SleepsAtLeastTheRequestedTime) {
  for (const std::int64_t ms : {1, 30, 1200}) {
    SCOPED_TRACE(ms);
    const auto before = std::chrono::steady_clock::now();
    SleepMs(ms);
    const auto slept = std::chrono::steady_clock::now() - before;
    // Only a lower bound holds, as the scheduler may wake the thread late.
    EXPECT_GE(slept, std::chrono::milliseconds(ms));
  }
}

}  // namespace
