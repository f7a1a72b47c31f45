// Timers against a wall clock that jumps. Each test runs its body in a child of this
// program under libfaketime, whose wall clock follows an offset file that the body rewrites
// (as a clock step or a daylight-saving change would move it) while CLOCK_MONOTONIC stays
// real; the parent passes when the child passes.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine/FileNames.h"
#include "scheduler_fixture.h"
#include "support/TestSupport.h"
#include "util/Timers.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using StreamsGuard = std::lock_guard<std::recursive_mutex>;

// The wall clock (which libfaketime moves) in milliseconds.
std::int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Set in the child: the file that holds libfaketime's offset.
constexpr const char* OffsetFileVariable = "KESTROLA_FAKETIME_OFFSET_FILE";

// Runs this test alone in a child of this program under libfaketime; answers its wait
// status, or -1 when it could not be started.
int RunTestUnderFaketime(const std::string& library, const std::string& offsetFile) {
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  std::vector<std::string> variables = {
      "LD_PRELOAD=" + library,
      "FAKETIME_TIMESTAMP_FILE=" + offsetFile,
      "FAKETIME_NO_CACHE=1",    // the offset file is read at every clock reading
      "DONT_FAKE_MONOTONIC=1",  // a step of the wall clock leaves the monotonic one alone
      "TZ=UTC0",
      std::string(OffsetFileVariable) + "=" + offsetFile,
  };
  // A sanitizer runtime that is not first among the loaded libraries would refuse to run.
  const char* asanOptions = std::getenv("ASAN_OPTIONS");
  const std::string inherited = asanOptions != nullptr ? asanOptions : "";
  variables.push_back("ASAN_OPTIONS=" + inherited + (inherited.empty() ? "" : ":") +
                      "verify_asan_link_order=0");
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (!text.starts_with("LD_PRELOAD=") && !text.starts_with("TZ=") &&
        !text.starts_with("ASAN_OPTIONS=")) {
      variables.push_back(text);
    }
  }
  std::vector<char*> envp;
  envp.reserve(variables.size() + 1);
  for (std::string& text : variables) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::vector<char*> argv = {self.data(), const_cast<char*>(filter.c_str()), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()) != 0) {
    return -1;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

class ClockStepTest : public SchedulerFixture {
 protected:
  // True in the child, where the body runs.
  bool InChild() {
    const char* offsetFile = std::getenv(OffsetFileVariable);
    if (offsetFile != nullptr) offsetFile_ = offsetFile;
    return offsetFile != nullptr;
  }
  // In the parent: runs this test in a child and judges it, or skips when libfaketime is
  // missing.
  void RunChild() {
    const std::string library = FindLibfaketime();
    if (library.empty()) {
      GTEST_SKIP() << "libfaketime is not installed (Debian package faketime); the wall "
                      "clock cannot be stepped under the program";
    }
    const std::string file = base.Path() + "faketime offset";
    std::ofstream(file) << "+0\n";
    const int status = RunTestUnderFaketime(library, file);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the run under libfaketime failed (its output is above), wait status " << status;
  }

  // Moves the wall clock to the given offset from the real one and makes sure it moved
  // while the monotonic clock did not.
  void StepWallClock(std::int64_t offsetSeconds) {
    const std::int64_t wallBefore = WallClockMs() - currentOffsetS_ * 1000;
    const std::int64_t monotonicBefore = MonotonicMs();
    std::ofstream(offsetFile_, std::ios::trunc)
        << (offsetSeconds >= 0 ? "+" : "") << offsetSeconds << "\n";
    currentOffsetS_ = offsetSeconds;
    const std::int64_t wallMoved = WallClockMs() - offsetSeconds * 1000 - wallBefore;
    const std::int64_t monotonicMoved = MonotonicMs() - monotonicBefore;
    ASSERT_LT(std::llabs(wallMoved), 5000) << "libfaketime did not take the wall clock";
    ASSERT_LT(monotonicMoved, 5000) << "the monotonic clock moved with the wall clock";
  }

  std::string Status(std::size_t position) {
    const StreamsGuard lock(StreamsLock);
    return At(position).status;
  }

 private:
  std::string offsetFile_;
  std::int64_t currentOffsetS_ = 0;
};

// "a 40-second recording started 20 seconds before the clocks went forward ended after
// about 19 seconds": here a 3-second recording and a step of an hour either way.
struct TStepCase {
  const char* label;
  std::int64_t offsetSeconds;
};

void PrintTo(const TStepCase& c, std::ostream* out) { *out << c.label; }

class RecordingLengthStepTest : public ClockStepTest,
                                public testing::WithParamInterface<TStepCase> {};

TEST_P(RecordingLengthStepTest, RecordingLastsItsLengthWhateverTheWallClockDoes) {
  if (!InChild()) return RunChild();
  const std::size_t i = Add(LiveLink, "ts", "00:00:03");
  const auto started = Clock::now();
  const std::string file = StartRecordingAt(i);
  ASSERT_FALSE(file.empty());
  ASSERT_EQ(Status(i), "downloading");

  StepWallClock(GetParam().offsetSeconds);
  TickOnce();
  EXPECT_EQ(Status(i), "downloading") << "the clock step ended the recording";

  ASSERT_TRUE(TickUntil(i, "idle"));
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(3000));
  EXPECT_TRUE(HasBytes(file)) << file;
}

INSTANTIATE_TEST_SUITE_P(Steps, RecordingLengthStepTest,
                         testing::Values(TStepCase{"ClocksGoForwardAnHour", 3600},
                                         TStepCase{"ClocksGoBackAnHour", -3600}),
                         [](const testing::TestParamInfo<TStepCase>& testInfo) {
                           return std::string(testInfo.param.label);
                         });

// The 30-second retry after a failed attempt of a monitored stream is not brought forward.
TEST_F(ClockStepTest, MonitoringRetryWaitsItsThirtySeconds) {
  if (!InChild()) return RunChild();
  const std::size_t i = Add(OfflineLink);
  StartMonitoring(At(i));
  ASSERT_TRUE(TickUntil(i, "downloading"));
  ASSERT_TRUE(TickUntil(i, "idle"));  // the offline streamlink has given up
  {
    const StreamsGuard lock(StreamsLock);
    ASSERT_EQ(At(i).retryTimer.length, RetryDelayMs);
  }
  TickOnce();
  ASSERT_EQ(Status(i), "monitoring");

  for (const std::int64_t offset : {3600, -3600}) {
    StepWallClock(offset);
    TickOnce();
    EXPECT_EQ(Status(i), "monitoring") << "a step of " << offset << " s made the retry due";
  }
}

// The growth watchdog of a recorder (here: a file that never grows, and a stream timeout of
// a minute) judges the file only at the end of its period.
TEST_F(ClockStepTest, GrowthWatchdogWaitsItsPeriod) {
  if (!InChild()) return RunChild();
  Settings.streamTimeout = 60;
  const std::size_t i = Add(EmptyLink);
  ASSERT_FALSE(StartRecordingAt(i).empty());
  StepWallClock(3600);
  TickOnce();
  EXPECT_EQ(Status(i), "downloading") << "the clock step ended the watchdog period";
}

// The time in a recording's name is the local wall-clock time, stepped or not.
TEST_F(ClockStepTest, FileNameShowsTheWallClockTime) {
  if (!InChild()) return RunChild();
  const std::size_t i = Add(LiveLink, "ts", "01:00:00", "Новости");
  StepWallClock(-86400 * 400);
  const std::time_t now = std::time(nullptr);
  struct tm local{};
  ::gmtime_r(&now, &local);  // TZ is UTC in the child
  char year[8];
  std::strftime(year, sizeof year, "%Y", &local);
  const std::string file = StartRecordingAt(i);
  const std::string start = videos + "Новости 0 " + year + "-";
  ASSERT_TRUE(file.starts_with(start)) << file;
  EXPECT_TRUE(MatchesWhole(file.substr(start.size()), R"(\d\d-\d\d \d\d-\d\d-\d\d\.ts)")) << file;
}

}  // namespace
