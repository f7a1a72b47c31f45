// The recorder: streamlink's argument list, the start guard, the growth watchdog and
// stopping the child's whole process group. The fake tool stands in for the interpreter.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/Downloader.h"
#include "python_env/PythonSetup.h"
#include "support/EnvOverride.h"
#include "support/ProcessSupport.h"
#include "support/ProgramState.h"
#include "support/TestSupport.h"
#include "util/Files.h"
#include "util/Texts.h"
#include "util/Timers.h"

namespace {

using namespace std::chrono_literals;

// Checks TDownloader in two ways: by comparing values computed without a child process, and by
// watching a real child under Start, IsAlive and Stop. The argument and growth tests build a
// recorder, set its public fields by hand where needed and compare results. The process tests
// share a fixture that points VenvPythonPath at the fake tool. Its behaviour is picked through
// environment variables, which must be set before Start because the child takes its environment
// then. The child reports back through a log file and the output file, so tests poll for these
// instead of expecting them at once.
constexpr const char* Link = "https://example.com/live/show";

// Running and not a zombie waiting for its reaper.
bool ProcessLives(pid_t pid) {
  // Signal 0 delivers nothing and only asks whether the pid exists. A zombie still passes, which
  // is why the state is read from /proc afterwards.
  if (kill(pid, 0) != 0) return false;
  std::string stat;
  try {
    stat = ReadAllText("/proc/" + std::to_string(pid) + "/stat");
  } catch (const std::system_error&) {
    return false;  // reaped since the signal test
  }
  // The command name stands in parentheses and may itself hold spaces or parentheses, so the
  // search starts from the end. In "123 (sh) S 1" the last parenthesis is at index 7 and the state
  // letter at 9.
  const auto close = stat.rfind(')');
  // Text too short to hold a state counts as alive, so a wait for the process to end cannot
  // succeed on an unreadable answer.
  return close == std::string::npos || stat.size() < close + 3 || stat[close + 2] != 'Z';
}

// Works for direct children only. A running child gives 0 and an uncollected zombie gives its pid,
// so both answer false; ECHILD means that someone has already waited for it. Asking about a zombie
// collects it, so a second call would answer true.
bool Reaped(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// Pushes the watchdog's start back so that its period has elapsed.
void ExpireWatchdog(TDownloader& recorder) { recorder.watchdog.start -= 10 * 60 * 1000; }

// ---- Argument list -----------------------------------------------------------------

struct TQualityCase {
  const char* name;
  std::int32_t maxResolution;
  std::int32_t minResolution;
  // An empty string means that the option must be left out altogether, not passed with an empty
  // value.
  const char* excludes;
  const char* qualities;
};

// Nine heights from the highest down, each plain, at 60 and at 30, then "best" as the last resort.
constexpr const char* AllHeights =
    "2160p,2160p60,2160p30,1440p,1440p60,1440p30,1080p,1080p60,1080p30,720p,720p60,720p30,"
    "600p,600p60,600p30,540p,540p60,540p30,480p,480p60,480p30,300p,300p60,300p30,240p,"
    "240p60,240p30,best";
constexpr const char* From720 =
    "720p,720p60,720p30,600p,600p60,600p30,540p,540p60,540p30,480p,480p60,480p30,300p,"
    "300p60,300p30,240p,240p60,240p30,best";

// A limit of 0 means none. A maximum of 2160 or more excludes nothing, as no listed height lies
// above it. A limit between heights is named as given: 1000 yields ">1000p", while the list starts
// at 720p. When no height fits, as with maximum 300 and minimum 600, "best" still remains.
const std::array<TQualityCase, 9> QualityCases = {{
    {"max720", 720, 0, ">720p", From720},
    {"noLimits", 0, 0, "", AllHeights},
    {"between1080And480", 1080, 480, ">1080p,<480p",
     "1080p,1080p60,1080p30,720p,720p60,720p30,600p,600p60,600p30,540p,540p60,540p30,480p,"
     "480p60,480p30,best"},
    {"max2160", 2160, 0, "", AllHeights},
    {"maxAbove2160", 5000, 0, "", AllHeights},
    {"maxBetweenHeights", 1000, 0, ">1000p", From720},
    {"maxBelowMin", 300, 600, ">300p,<600p", "best"},
    {"minAboveEveryHeight", 0, 3000, "<3000p", "best"},
    {"minOnly", 0, 480, "<480p",
     "2160p,2160p60,2160p30,1440p,1440p60,1440p30,1080p,1080p60,1080p30,720p,720p60,720p30,"
     "600p,600p60,600p30,540p,540p60,540p30,480p,480p60,480p30,best"},
}};

class QualityTest : public testing::TestWithParam<TQualityCase> {};

TEST_P(QualityTest, ExcludesAndQualityList) {
  const TQualityCase& c = GetParam();
  EXPECT_EQ(SortingExcludes(c.maxResolution, c.minResolution), c.excludes);
  EXPECT_EQ(QualityList(c.maxResolution, c.minResolution), c.qualities);
}

TEST_P(QualityTest, ArgumentsCarryExcludesOnlyWhenThereAreAny) {
  // The temporary base directory has no Dependencies/ffmpeg, so the expected list carries no
  // ffmpeg option.
  const TempBaseDir base;
  const TQualityCase& c = GetParam();
  const TDownloader recorder(Link, "/v/a.ts", c.maxResolution, c.minResolution, 60);
  StrArray expected = {"-m",
                       "streamlink",
                       "--no-config",
                       "--quiet",
                       "--stream-timeout",
                       "60",
                       "--stream-segment-threads",
                       "3"};
  // The whole list is compared, so the position counts too: the excludes stand after the fixed
  // options and before the link.
  if (*c.excludes != '\0') {
    expected.push_back("--stream-sorting-excludes");
    expected.push_back(c.excludes);
  }
  expected.insert(expected.end(), {Link, c.qualities, "-o", "/v/a.ts"});
  EXPECT_EQ(recorder.Arguments(), expected);
}

INSTANTIATE_TEST_SUITE_P(Resolutions, QualityTest, testing::ValuesIn(QualityCases), CaseName());

TEST(HeightQualities, BoundsAreInclusiveAndSigned) {
  // The arguments are height, maximum and minimum. A height that fits gives its three forms with a
  // comma after the last, so that another height or "best" can follow directly; one that does not
  // fit gives an empty string.
  EXPECT_EQ(HeightQualities(480, 0, 480), "480p,480p60,480p30,");
  EXPECT_EQ(HeightQualities(720, 720, 0), "720p,720p60,720p30,");
  EXPECT_EQ(HeightQualities(720, 719, 0), "");
  EXPECT_EQ(HeightQualities(480, 0, 481), "");
  // A negative maximum is a limit below every height, not "no limit".
  EXPECT_EQ(HeightQualities(240, -1, 0), "");
}

// The whole list of the first worked example, with ffmpeg present in Dependencies/.
TEST(Arguments, WorkedExampleWithFfmpeg) {
  const TempBaseDir base;
  ASSERT_TRUE(CreateDir(base.Path() + "Dependencies"));
  // Nothing runs this script, as the recorder is never started; the file only has to exist.
  WriteExecutable(base.Path() + "Dependencies/ffmpeg", "#!/bin/sh\n");
  const TDownloader recorder(Link, "/home/u/app/videos/a.ts", 720, 0, 86400);
  const StrArray expected = {"-m",
                             "streamlink",
                             "--no-config",
                             "--ffmpeg-ffmpeg",
                             base.Path() + "Dependencies/ffmpeg",
                             "--quiet",
                             "--stream-timeout",
                             "86400",
                             "--stream-segment-threads",
                             "3",
                             "--stream-sorting-excludes",
                             ">720p",
                             Link,
                             From720,
                             "-o",
                             "/home/u/app/videos/a.ts"};
  EXPECT_EQ(recorder.Arguments(), expected);
}

enum class FfmpegEntry { None, File, Directory, LinkToFile, DanglingLink };

struct TFfmpegCase {
  const char* name;
  FfmpegEntry entry;
  // Whether the ffmpeg option and its path are expected among the arguments.
  bool handedOver;
};

class FfmpegPresenceTest : public testing::TestWithParam<TFfmpegCase> {};

TEST_P(FfmpegPresenceTest, OnlyAnExistingFileCounts) {
  const TempBaseDir base;
  const std::string deps = base.Path() + "Dependencies/";
  ASSERT_TRUE(CreateDir(deps));
  switch (GetParam().entry) {
    case FfmpegEntry::None:
      break;
    case FfmpegEntry::File:
      WriteExecutable(deps + "ffmpeg", "#!/bin/sh\n");
      break;
    case FfmpegEntry::Directory:
      ASSERT_TRUE(CreateDir(deps + "ffmpeg"));
      break;
    case FfmpegEntry::LinkToFile:
      WriteExecutable(deps + "real-ffmpeg", "#!/bin/sh\n");
      ASSERT_EQ(symlink((deps + "real-ffmpeg").c_str(), (deps + "ffmpeg").c_str()), 0);
      break;
    case FfmpegEntry::DanglingLink:
      ASSERT_EQ(symlink((deps + "gone").c_str(), (deps + "ffmpeg").c_str()), 0);
      break;
  }
  const StrArray arguments = TDownloader(Link, "/v/a.ts", 0, 0, 60).Arguments();
  // Index 3 is the place right after "-m", "streamlink" and "--no-config", so an option found
  // elsewhere does not count as present.
  const bool present = IndexOfStr(arguments, "--ffmpeg-ffmpeg") == 3;
  EXPECT_EQ(present, GetParam().handedOver);
  if (GetParam().handedOver) {
    // For a link, the path handed over is that of the link itself, not of its target.
    EXPECT_EQ(arguments.at(4), deps + "ffmpeg");
    // The full worked example has 16 elements, and the excludes option with its value accounts for
    // two of them.
    EXPECT_EQ(arguments.size(), 16u - 2u);  // no excludes at 0/0
  } else {
    // The position test above would also be false for an option at a wrong index, so its absence
    // is checked separately.
    EXPECT_EQ(IndexOfStr(arguments, "--ffmpeg-ffmpeg"), -1);
    EXPECT_EQ(arguments.size(), 12u);
  }
}

INSTANTIATE_TEST_SUITE_P(Entries, FfmpegPresenceTest,
                         testing::Values(TFfmpegCase{"none", FfmpegEntry::None, false},
                                         TFfmpegCase{"file", FfmpegEntry::File, true},
                                         TFfmpegCase{"directory", FfmpegEntry::Directory, false},
                                         TFfmpegCase{"linkToFile", FfmpegEntry::LinkToFile, true},
                                         TFfmpegCase{"danglingLink", FfmpegEntry::DanglingLink,
                                                     false}),
                         CaseName());

TEST(Arguments, BracesOfTheOutputPathAreDoubledForStreamlinkOnly) {
  const TDownloader recorder(Link, "/v/{x}/a}b{.ts", 0, 0, 60);
  // streamlink treats braces in its output path as placeholders and doubled ones as literal. The
  // stored path must keep single braces, because that is the file's real name on disk.
  EXPECT_EQ(recorder.outputFile, "/v/{x}/a}b{.ts");
  const StrArray arguments = recorder.Arguments();
  ASSERT_GE(arguments.size(), 2u);
  EXPECT_EQ(arguments[arguments.size() - 2], "-o");
  EXPECT_EQ(arguments.back(), "/v/{{x}}/a}}b{{.ts");
}

TEST(Create, OnlyALeadingDotSlashOfALongerPathBecomesTheWorkingDirectory) {
  const TempBaseDir base;
  // The stored path is the base directory followed by what comes after "./", so "./a" becomes
  // base.Path() + "a". A bare "./" has nothing after it and stays as given, as does a "./" further
  // inside a path.
  const struct {
    std::string given;
    std::string stored;
  } cases[] = {
      {"./videos/a.ts", base.Path() + "videos/a.ts"},
      {"./a", base.Path() + "a"},
      {"./", "./"},
      {"videos/a.ts", "videos/a.ts"},
      {"/abs/./a.ts", "/abs/./a.ts"},
      {"../a.ts", "../a.ts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const TDownloader recorder(Link, c.given, 0, 0, 60);
    EXPECT_EQ(recorder.outputFile, c.stored);
    EXPECT_EQ(recorder.link, Link);
  }
}

// ---- Growth watchdog, driven directly ------------------------------------------------

struct TGrowthCase {
  const char* name;
  bool elapsed;
  std::optional<std::uint64_t> fileSize;  // none: no file
  std::uint64_t lastSizeBefore;
  bool answer;
  std::uint64_t lastSizeAfter;
  // Whether the check is expected to move the watchdog's start.
  bool restarted;
};

// Before the period has elapsed the answer is true and nothing changes, even for a shrunken file.
// After it, a missing file fails and leaves the state alone. An existing file has its size stored
// and the period restarted even when the check fails: 5 bytes after 10 answers false, yet leaves
// lastSize at 5. Growth must be strict, so an empty file fails against the initial 0.
const std::array<TGrowthCase, 7> GrowthCases = {{
    {"periodRunning", false, std::nullopt, 0, true, 0, false},
    {"periodRunningFileShrank", false, 3, 10, true, 10, false},
    {"fileMissing", true, std::nullopt, 5, false, 5, false},
    {"firstPeriodAnyBytes", true, 10, 0, true, 10, true},
    {"sameSize", true, 10, 10, false, 10, true},
    {"shrank", true, 5, 10, false, 5, true},
    {"emptyFile", true, 0, 0, false, 0, true},
}};

class GrowthTest : public testing::TestWithParam<TGrowthCase> {};

TEST_P(GrowthTest, AnswersAndBookkeeping) {
  const TempBaseDir base;
  const TGrowthCase& c = GetParam();
  const std::string output = base.Path() + "out.ts";
  if (c.fileSize) WriteAllText(output, std::string(*c.fileSize, 'x'));
  TDownloader recorder(Link, output, 0, 0, 7);
  // Size and timer are set by hand, standing in for the state that Start and earlier checks would
  // leave, so no child is needed.
  recorder.lastSize = c.lastSizeBefore;
  TimerStart(recorder.watchdog, 7000);
  if (c.elapsed) ExpireWatchdog(recorder);
  // Copied after the start was pushed back, so any later difference comes from CheckGrowth.
  const TTimer before = recorder.watchdog;

  EXPECT_EQ(recorder.CheckGrowth(), c.answer);
  EXPECT_EQ(recorder.lastSize, c.lastSizeAfter);
  EXPECT_EQ(recorder.watchdog.start != before.start, c.restarted);
  EXPECT_EQ(recorder.watchdog.length, 7000);
  // A restarted period must begin from now. Rows without a restart pass here regardless, since a
  // missing file leaves the timer elapsed.
  EXPECT_FALSE(TimerElapsed(recorder.watchdog) && c.restarted);
}

INSTANTIATE_TEST_SUITE_P(Checks, GrowthTest, testing::ValuesIn(GrowthCases), CaseName());

TEST(CheckGrowth, DirectoryAtTheOutputPathCountsAsMissing) {
  const TempBaseDir base;
  ASSERT_TRUE(CreateDir(base.Path() + "out.ts"));
  TDownloader recorder(Link, base.Path() + "out.ts", 0, 0, 1);
  TimerStart(recorder.watchdog, 1000);
  ExpireWatchdog(recorder);
  EXPECT_FALSE(recorder.CheckGrowth());
}

// ---- With a child process ------------------------------------------------------------

class RecorderProcessTest : public testing::Test {
 protected:
  // Start runs whatever program this path names, so the fake tool receives the arguments meant for
  // the interpreter.
  void SetUp() override { VenvPythonPath = FakeToolPath(); }
  void TearDown() override {
    // Cleans up after a test that failed before Stop took effect. The check for a positive pid
    // matters: kill with -1 would signal every process the user may signal.
    if (grandchild > 0 && ProcessLives(grandchild)) kill(grandchild, SIGKILL);
  }

  // What the fake streamlink does (see tests/support/fake_tool.c).
  void SetMode(const std::string& mode) { mode_.emplace(FakeStreamlinkVariable, mode); }
  std::string Output() const { return base.Path() + "out.ts"; }
  std::vector<TFakeRun> Runs() const { return ReadFakeRuns(log); }

  // Declared first because log and logTo are built from its path; being destroyed last, it also
  // outlives the override that names a file inside it.
  TempBaseDir base;
  TFreshProgramState fresh;
  const std::string log = base.Path() + "fake.log";
  const EnvOverride logTo{FakeLogVariable, log};
  // Optional so that a test body can choose the mode after construction; it has to do so before
  // Start.
  std::optional<EnvOverride> mode_;
  pid_t grandchild = -1;
};

TEST_F(RecorderProcessTest, StartRunsTheInterpreterWithExactlyTheArguments) {
  SetMode("exit");
  // This name exercises both path rules at once: the leading "./" is replaced and the braces are
  // doubled.
  TDownloader recorder(Link, "./rec {1}.ts", 1080, 480, 5);
  recorder.Start();
  ASSERT_TRUE(recorder.process.has_value());
  // The child writes its log in its own time, so the entry cannot be expected right after Start.
  ASSERT_TRUE(WaitFor([&] { return !Runs().empty(); }));
  ASSERT_EQ(Runs().size(), 1u);
  EXPECT_EQ(Runs()[0].arguments, recorder.Arguments());
  EXPECT_EQ(Runs()[0].Output(), base.Path() + "rec {{1}}.ts");
  EXPECT_EQ(recorder.lastSize, 0u);
  EXPECT_EQ(recorder.watchdog.length, 5000);
}

TEST_F(RecorderProcessTest, WatchdogLengthIsComputedIn64Bits) {
  SetMode("exit");
  TDownloader recorder(Link, Output(), 0, 0, INT32_MAX);
  recorder.Start();
  // The product is 2147483647000, far beyond what 32 bits hold.
  EXPECT_EQ(recorder.watchdog.length, std::int64_t{INT32_MAX} * 1000);
}

TEST_F(RecorderProcessTest, UnsafeLinksStartNothing) {
  SetMode("silent");
  // Covers a leading hyphen, which would read as an option, a leading "@", and a space, tab or
  // control character inside the link. The last literal is split because "\x01b" would be read as
  // one longer hex escape.
  const std::array<std::string, 6> links = {"-hyphen",     "--plugin-dirs=/tmp/x",
                                            "@args",       "http://a b",
                                            "http://a\tb", std::string("http://a\x01") + "b"};
  for (const std::string& link : links) {
    SCOPED_TRACE(link);
    TDownloader recorder(link, Output(), 0, 0, 60);
    recorder.Start();
    EXPECT_FALSE(recorder.process.has_value());
    EXPECT_FALSE(recorder.IsAlive());
    EXPECT_EQ(recorder.lastSize, 0u);
    recorder.Stop();
  }
  // No process ever ran, so nothing could have logged its arguments.
  EXPECT_FALSE(FileExists(log));
}

TEST_F(RecorderProcessTest, InterpreterThatCannotRunEndsLikeAnImmediateExit) {
  const struct {
    const char* name;
    std::string path;
  } cases[] = {{"missing", base.Path() + "no-such-python"},
               {"notExecutable", base.Path() + "plain-file"}};
  // Written without the execute permission. Its long sleep would keep the recorder alive past the
  // wait below if the file did get run.
  WriteAllText(base.Path() + "plain-file", "#!/bin/sh\nsleep 100\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VenvPythonPath = c.path;
    TDownloader recorder(Link, Output(), 0, 0, 60);
    EXPECT_NO_THROW(recorder.Start());
    EXPECT_TRUE(WaitFor([&] { return !recorder.IsAlive(); }));
  }
}

TEST_F(RecorderProcessTest, ProcessThatExitsAtOnceIsNotAliveAndStaysSo) {
  SetMode("exit");
  TDownloader recorder(Link, Output(), 0, 0, 60);
  recorder.Start();
  ASSERT_TRUE(WaitFor([&] { return !recorder.IsAlive(); }));
  EXPECT_FALSE(recorder.IsAlive());
  EXPECT_TRUE(recorder.EndedByItself());
  EXPECT_TRUE(recorder.process.has_value());  // released only by Stop
  recorder.Stop();
  EXPECT_FALSE(recorder.process.has_value());
}

// Real one-second periods: the first check passes on any bytes, the next one sees that the
// file did not grow while streamlink still runs.
TEST_F(RecorderProcessTest, StalledFileFailsAtTheSecondCheck) {
  SetMode("stall");
  TDownloader recorder(Link, Output(), 0, 0, 1);
  recorder.Start();
  ASSERT_TRUE(WaitFor([&] { return FileExists(Output()); }));
  EXPECT_TRUE(recorder.IsAlive());
  EXPECT_EQ(recorder.lastSize, 0u);

  bool alive = true;
  ASSERT_TRUE(WaitFor(
      [&] {
        // The answer is kept from the very call that changes lastSize; asking again afterwards
        // could already meet the second check.
        alive = recorder.IsAlive();
        return !alive || recorder.lastSize != 0;
      },
      5s));
  EXPECT_TRUE(alive) << "the first period must pass on a non-empty file";
  EXPECT_EQ(recorder.lastSize, std::strlen(FakeRecordedBytes));

  ASSERT_TRUE(WaitFor([&] { return !recorder.IsAlive(); }, 5s));
  EXPECT_EQ(recorder.lastSize, std::strlen(FakeRecordedBytes));
  EXPECT_TRUE(recorder.process->Running()) << "the watchdog, not the process, ended it";
  // Freeing it stops streamlink wherever it is in its file.
  EXPECT_FALSE(recorder.EndedByItself());
}

TEST_F(RecorderProcessTest, GrowingFilePassesSeveralChecks) {
  SetMode("grow");
  TDownloader recorder(Link, Output(), 0, 0, 1);
  recorder.Start();
  int checks = 0;
  std::int64_t periodStart = recorder.watchdog.start;
  bool alive = true;
  // The wait's own result is not used, since it also ends when the recorder fails; the
  // expectations below tell the two outcomes apart.
  WaitFor(
      [&] {
        alive = recorder.IsAlive();
        // A check that finds the file restarts the period, so a moved start marks one completed
        // check.
        if (recorder.watchdog.start != periodStart) {
          ++checks;
          periodStart = recorder.watchdog.start;
        }
        return !alive || checks >= 3;
      },
      10s);
  EXPECT_TRUE(alive);
  EXPECT_GE(checks, 3);
}

TEST_F(RecorderProcessTest, FileThatNeverAppearsFailsTheFirstCheck) {
  SetMode("silent");
  TDownloader recorder(Link, Output(), 0, 0, 1);
  recorder.Start();
  ASSERT_TRUE(WaitFor([&] { return !recorder.IsAlive(); }, 5s));
  // The child is still running, so the negative answer came from the missing file and not from an
  // exit.
  EXPECT_TRUE(recorder.process->Running());
  EXPECT_EQ(recorder.lastSize, 0u);
}

TEST_F(RecorderProcessTest, StopEndsATermIgnoringChildAndItsGroup) {
  SetMode("family");
  // With SIGTERM ignored, a polite request alone cannot end the child, so Stop has to go further.
  const EnvOverride ignoreTerm(FakeIgnoreTermVariable, "1");
  TDownloader recorder(Link, Output(), 0, 0, 60);
  recorder.Start();
  ASSERT_TRUE(recorder.process.has_value());
  // Saved now because Stop releases the process object that knows the pid.
  const pid_t child = recorder.process->Pid();
  // Stopping before the grandchild has logged itself could miss it, and the test would prove
  // nothing about the group.
  ASSERT_TRUE(WaitFor([&] { return CountRuns(Runs(), "child") == 1; }));
  for (const TFakeRun& run : Runs()) {
    if (run.role == "child") grandchild = run.pid;
  }
  ASSERT_GT(grandchild, 0);
  ASSERT_TRUE(ProcessLives(grandchild));

  recorder.Stop();
  EXPECT_FALSE(recorder.process.has_value());
  EXPECT_TRUE(Reaped(child));
  // The grandchild is not this process's to wait for, so its end is polled, whereas the direct
  // child must already be collected when Stop returns.
  EXPECT_TRUE(WaitFor([&] { return !ProcessLives(grandchild); }));
  recorder.Stop();  // a second call does nothing
  EXPECT_FALSE(recorder.process.has_value());
}

TEST_F(RecorderProcessTest, DestructorStopsTheChild) {
  SetMode("grow");
  pid_t child = -1;
  {
    TDownloader recorder(Link, Output(), 0, 0, 60);
    recorder.Start();
    ASSERT_TRUE(recorder.process.has_value());
    child = recorder.process->Pid();
    ASSERT_TRUE(WaitFor([&] { return FileExists(Output()); }));
  }
  // Checked without polling: the destructor has to wait for the child as well as end it.
  EXPECT_TRUE(Reaped(child));
  // The recording is left where it is.
  EXPECT_TRUE(FileExists(Output()));
}

TEST(Stop, BeforeStartDoesNothing) {
  TDownloader recorder(Link, "/v/a.ts", 0, 0, 60);
  recorder.Stop();
  recorder.Stop();
  EXPECT_FALSE(recorder.process.has_value());
  EXPECT_FALSE(recorder.IsAlive());
}

}  // namespace
