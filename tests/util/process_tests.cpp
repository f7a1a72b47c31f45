#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/EnvOverride.h"
#include "support/ProgramState.h"
#include "support/TestSupport.h"
#include "util/Files.h"
#include "util/Processes.h"

namespace {

std::string Reason(int error) { return std::strerror(error); }

std::string ReadLink(const std::string& path) {
  char buffer[PATH_MAX];
  const ssize_t length = ::readlink(path.c_str(), buffer, sizeof buffer);
  return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

// True once the process runs the given program and sleeps in it, so that it has left the
// start-up code that briefly opens files.
bool SettledIn(pid_t pid, const std::string& program) {
  char resolved[PATH_MAX];
  if (::realpath(program.c_str(), resolved) == nullptr) return false;
  const std::string proc = "/proc/" + std::to_string(pid);
  if (ReadLink(proc + "/exe") != resolved) return false;
  const std::string stat = ReadAllText(proc + "/stat");
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && stat.compare(close, 4, ") S ") == 0;
}

// Descriptor number -> link target, as `ls -l /proc/self/fd` prints them.
std::map<int, std::string> ParseFdListing(const std::string& listing) {
  std::map<int, std::string> fds;
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const std::size_t nameStart = line.rfind(' ', arrow - 1) + 1;
    fds[std::stoi(line.substr(nameStart, arrow - nameStart))] = line.substr(arrow + 4);
  }
  return fds;
}

// ---------------------------------------------------------------------------------------
// Splitting

struct SplitCase {
  const char* name;
  std::string commandLine;
  StrArray words;
};

class SplitCommandLineTest : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitCommandLineTest, GivesTheExpectedWords) {
  EXPECT_EQ(SplitCommandLine(GetParam().commandLine), GetParam().words);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitCommandLineTest,
    testing::Values(
        SplitCase{
            "QuotedPathWithSpace",
            "\"/home/u/my rec/Dependencies/venv/bin/pip\" install --upgrade streamlink",
            {"/home/u/my rec/Dependencies/venv/bin/pip", "install", "--upgrade", "streamlink"}},
        SplitCase{"VenvCreation",
                  "python3 -m venv \"/home/u/my rec/Dependencies/venv\"",
                  {"python3", "-m", "venv", "/home/u/my rec/Dependencies/venv"}},
        SplitCase{"OptionWithQuotedValueKeepsItsQuotes",
                  "ffmpeg --opt=\"a b\" x",
                  {"ffmpeg", "--opt=\"a b\"", "x"}},
        SplitCase{"OnlyTwoQuotes", "\"\"", {}}, SplitCase{"OnlyWhitespace", " \t\r\n  ", {}},
        SplitCase{"Empty", "", {}}, SplitCase{"EmptyQuotedWordsDropped", "'' a \"\" b", {"a", "b"}},
        SplitCase{"AllFourWhitespaceKindsSeparate", "a\tb\rc\nd  e", {"a", "b", "c", "d", "e"}},
        SplitCase{"OtherQuoteIsOrdinaryInside",
                  "'say \"hi there\"' \"it's here\"",
                  {"say \"hi there\"", "it's here"}},
        SplitCase{"OnlyTheEnclosingPairIsRemoved", "\"b\"c\"d e\"", {"b\"c\"d e"}},
        SplitCase{"MismatchedEnclosingQuotesStay", "\"a b'", {"\"a b'"}},
        SplitCase{"UnterminatedQuoteRunsToTheEnd", "x \"a b", {"x", "\"a b"}},
        SplitCase{"LoneQuoteStays", "a \"", {"a", "\""}}),
    [](const testing::TestParamInfo<SplitCase>& testInfo) {
      return std::string(testInfo.param.name);
    });

// ---------------------------------------------------------------------------------------
// Resolving and starting

class ProcessTest : public testing::Test {
 protected:
  TempBaseDir base_;
  std::string Dir(const std::string& name) {
    const std::string path = base_.Path() + name;
    ::mkdir(path.c_str(), 0755);
    return path;
  }
};

TEST_F(ProcessTest, ResolveFindsFilesInOrder) {
  const std::string first = Dir("first");
  const std::string second = Dir("second");
  WriteExecutable(first + "/both", "#!/bin/sh\n");
  WriteExecutable(second + "/both", "#!/bin/sh\n");
  WriteExecutable(second + "/onlysecond", "#!/bin/sh\n");
  WriteExecutable(base_.Path() + "local", "#!/bin/sh\n");
  WriteExecutable(first + "/local", "#!/bin/sh\n");
  Dir("adir");
  WriteExecutable(second + "/adir", "#!/bin/sh\n");
  const EnvOverride path("PATH", "::" + first + "::" + second + ":");

  const std::array<std::pair<std::string, std::string>, 6> cases = {{
      {"both", first + "/both"},
      {"onlysecond", second + "/onlysecond"},
      {"local", "local"},          // a file in the working directory comes before PATH
      {"adir", second + "/adir"},  // a directory is not a file
      {base_.Path() + "local", base_.Path() + "local"},
      {"second/onlysecond", "second/onlysecond"},
  }};
  for (const auto& [word, expected] : cases) {
    SCOPED_TRACE(word);
    EXPECT_EQ(ResolveExecutable(word), expected);
  }
}

TEST_F(ProcessTest, UnstartableCommandLinesRaise) {
  const EnvOverride path("PATH", "::" + Dir("empty") + ":");
  const std::array<std::pair<std::string, std::string>, 5> cases = {{
      {"kestrola-no-such-program -V", "kestrola-no-such-program"},
      {"\"/no/such dir/prog\" x", "/no/such dir/prog"},
      {"\"\"", ""},
      {" \t\n ", ""},
      {"", ""},
  }};
  for (const auto& [commandLine, named] : cases) {
    SCOPED_TRACE(commandLine);
    try {
      RunAndCapture(commandLine);
      ADD_FAILURE() << "RunAndCapture returned";
    } catch (const ProcessError& error) {
      EXPECT_NE(std::string(error.what()).find(named), std::string::npos) << error.what();
    }
    EXPECT_THROW(RunAndWait(commandLine), ProcessError);
  }
}

TEST_F(ProcessTest, CaptureReturnsStdoutOnlyAndIgnoresTheStatus) {
  const std::array<std::pair<std::string, std::string>, 4> cases = {{
      {"/bin/sh -c \"echo only-on-stderr >&2\"", ""},
      {"/bin/sh -c \"printf 'out\\r\\n'; echo err >&2; exit 3\"", "out\r\n"},
      {"/bin/cat", ""},  // no input is given: cat sees the end at once
      {"/bin/echo  'a  b'   \"c\"", "a  b c\n"},
  }};
  for (const auto& [commandLine, expected] : cases) {
    SCOPED_TRACE(commandLine);
    EXPECT_EQ(RunAndCapture(commandLine), expected);
  }
}

TEST_F(ProcessTest, CaptureKeepsLargeBinaryOutputIntact) {
  std::string content;
  for (int i = 0; i < 70000; ++i) content += static_cast<char>((i * 7919 + i / 256) % 256);
  WriteAllText(base_.Path() + "data.bin", content);
  const std::string captured = RunAndCapture("/bin/cat data.bin");
  EXPECT_EQ(captured.size(), content.size());
  EXPECT_TRUE(captured == content);
}

TEST_F(ProcessTest, BoundedCaptureStopsAtTheByteAndTimeLimits) {
  struct Case {
    const char* name;
    std::string executable;
    StrArray arguments;
    std::size_t maxBytes;
    int timeoutMs;
    std::string output;  // expected in full, or as the start when over the limit
    bool overLimit;
    bool timedOut;
    int exitCode;  // -1: killed
  };
  const std::vector<Case> cases = {
      {"WithinTheLimits", "/bin/echo", {"a  b"}, 100, 10000, "a  b\n", false, false, 0},
      {"ExactlyTheLimit", "/bin/echo", {"1234"}, 5, 10000, "1234\n", false, false, 0},
      {"StatusIsKept", "/bin/sh", {"-c", "printf out; exit 3"}, 100, 10000, "out", false, false, 3},
      {"EndlessOutput", "/usr/bin/yes", {}, 5000, 10000, "y\ny\n", true, false, -1},
      {"SilentAndSlow", "/bin/sleep", {"30"}, 100, 300, "", false, true, -1},
      {"OutputClosedButStillRunning",
       "/bin/sh",
       {"-c", "exec >&-; exec sleep 30"},
       100,
       300,
       "",
       false,
       true,
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A limit that did not act shows in the flags and in a status other than SIGKILL.
    const TBoundedCapture capture =
        TBoundedCaptureRun(c.executable, c.arguments, c.maxBytes, c.timeoutMs).Collect();
    EXPECT_EQ(capture.overLimit, c.overLimit);
    EXPECT_EQ(capture.timedOut, c.timedOut);
    EXPECT_LE(capture.output.size(), c.maxBytes);
    EXPECT_EQ(capture.output.rfind(c.output, 0), 0u) << capture.output.substr(0, 40);
    if (c.exitCode >= 0) {
      EXPECT_EQ(capture.output, c.output);
      ASSERT_TRUE(WIFEXITED(capture.status));
      EXPECT_EQ(WEXITSTATUS(capture.status), c.exitCode);
    } else {
      ASSERT_TRUE(WIFSIGNALED(capture.status));
      EXPECT_EQ(WTERMSIG(capture.status), SIGKILL);
    }
  }
  // A program that cannot be run is an error, as for every other routine here.
  EXPECT_THROW(TBoundedCaptureRun(base_.Path() + "missing", {}, 10, 1000).Collect(), ProcessError);
}

// Started early and collected late: what the child wrote in time is its answer, even when the
// collection comes after the limit; one never collected is ended with the object.
TEST_F(ProcessTest, BoundedCaptureCollectedLateKeepsItsAnswerAndAnUncollectedOneIsEnded) {
  // The child notes its number once it has answered; the collection waits until it has
  // ended, then until past the limit.
  const auto started = std::chrono::steady_clock::now();
  const std::string answered = base_.Path() + "answered";
  TBoundedCaptureRun early("/bin/sh",
                           {"-c", "printf answer; echo $$ > '" + answered + ".tmp'; mv '" +
                                      answered + ".tmp' '" + answered + "'"},
                           100, 2000);
  std::string noted;
  ASSERT_TRUE(WaitFor([&] { return !(noted = ReadTextIfPresent(answered).value_or("")).empty(); },
                      std::chrono::seconds(30)));
  const std::string stat = "/proc/" + std::to_string(std::stoi(noted)) + "/stat";
  ASSERT_TRUE(WaitFor([&] {
    const std::string text = ReadTextIfPresent(stat).value_or("");
    return text.find(") Z ") != std::string::npos;
  }));
  std::this_thread::sleep_until(started + std::chrono::milliseconds(2100));
  const TBoundedCapture late = early.Collect();
  EXPECT_EQ(late.output, "answer");
  EXPECT_FALSE(late.timedOut);
  EXPECT_TRUE(WIFEXITED(late.status) && WEXITSTATUS(late.status) == 0);

  const std::string pidFile = base_.Path() + "pid";
  {
    TBoundedCaptureRun forgotten("/bin/sh", {"-c", "echo $$ > '" + pidFile + "'; exec sleep 100"},
                                 100, 60000);
    ASSERT_TRUE(WaitFor([&] { return FileExists(pidFile) && !ReadAllText(pidFile).empty(); }));
  }
  const pid_t pid = std::stoi(ReadAllText(pidFile));
  EXPECT_EQ(::kill(pid, 0), -1) << "the uncollected child still runs";
}

TEST_F(ProcessTest, ChildInheritsEnvironmentAndWorkingDirectory) {
  std::string output;
  {
    const EnvOverride probe("KESTROLA_PROCESS_PROBE", "probe value");
    output =
        RunAndCapture("/bin/sh -c 'pwd; echo \"$KESTROLA_PROCESS_PROBE\"; echo $HOME_NOT_SET'");
  }
  std::string cwd = base_.Path();
  cwd.pop_back();
  EXPECT_EQ(output, cwd + "\nprobe value\n\n");
}

TEST_F(ProcessTest, RunAndWaitWaitsForTheEnd) {
  RunAndWait("/bin/sh -c \"sleep 0.2; echo done > 'finished file'\"");
  EXPECT_EQ(ReadAllText(base_.Path() + "finished file"), "done\n");
}

TEST_F(ProcessTest, ProgramThatCannotBeRunIsTheRoutinesErrorWithTheReason) {
  WriteAllText(base_.Path() + "plain", "#!/bin/sh\necho ran\n");  // not executable
  WriteExecutable(base_.Path() + "no interpreter", "#!/no/such/interpreter\n");
  struct Case {
    std::string executable;
    std::string reason;
  };
  const std::array<Case, 3> cases = {{
      {base_.Path() + "plain", Reason(EACCES)},
      {base_.Path() + "missing", Reason(ENOENT)},
      {base_.Path() + "no interpreter", Reason(ENOENT)},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executable);
    // A missing file is already refused by the routines' own look-up, in its own words.
    const bool found = FileExists(c.executable);
    const auto expectError = [&](const std::function<void()>& run) {
      try {
        run();
        ADD_FAILURE() << "no error";
      } catch (const ProcessError& error) {
        const std::string text = error.what();
        EXPECT_NE(text.find(c.executable), std::string::npos) << text;
        if (found) {
          EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        }
      }
    };
    for (const TSpawnOptions options : {TSpawnOptions{}, TSpawnOptions{true, true}}) {
      try {
        TChildProcess::Spawn(c.executable, {}, options);
        ADD_FAILURE() << "no error from Spawn";
      } catch (const ProcessError& error) {
        EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
      }
    }
    if (c.executable.find(' ') == std::string::npos) {
      expectError([&] { RunAndCapture(c.executable); });
      expectError([&] { RunAndWait(c.executable); });
    }
    expectError([&] { RunWordsAndCapture({c.executable, "x"}); });
    expectError([&] { RunWordsAndWait({c.executable}); });
  }
}

TEST_F(ProcessTest, CaptureChildGetsNoDescriptorOfOurs) {
  // Deliberately without close-on-exec, as a careless library might open them.
  const int leakedFile = ::open((base_.Path() + "leak-marker").c_str(), O_CREAT | O_RDWR, 0644);
  int leakedPipe[2];
  ASSERT_GE(leakedFile, 0);
  ASSERT_EQ(::pipe(leakedPipe), 0);

  const std::map<int, std::string> fds = ParseFdListing(RunAndCapture("/bin/ls -l /proc/self/fd"));
  ::close(leakedFile);
  ::close(leakedPipe[0]);
  ::close(leakedPipe[1]);

  ASSERT_EQ(fds.count(0) + fds.count(1) + fds.count(2), 3u);
  EXPECT_EQ(fds.at(0), "/dev/null");
  EXPECT_EQ(fds.at(1).rfind("pipe:", 0), 0u) << fds.at(1);
  EXPECT_EQ(fds.at(2), "/dev/null");
  for (const auto& [fd, target] : fds) {
    // ls itself holds the directory it lists.
    if (fd > 2) {
      EXPECT_EQ(target.rfind("/proc/", 0), 0u) << fd << " -> " << target;
    }
  }
}

TEST_F(ProcessTest, SpawnedChildHasOnlyNullStandardStreams) {
  const int leakedFile = ::open((base_.Path() + "leak-marker").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(leakedFile, 0);
  TChildProcess child = TChildProcess::Spawn("/bin/sleep", {"100"});
  ::close(leakedFile);
  const std::string procDir = "/proc/" + std::to_string(child.Pid());
  ASSERT_TRUE(WaitFor([&] { return SettledIn(child.Pid(), "/bin/sleep"); }));

  std::map<int, std::string> fds;
  DIR* dir = ::opendir((procDir + "/fd").c_str());
  ASSERT_NE(dir, nullptr);
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    fds[std::atoi(entry->d_name)] = ReadLink(procDir + "/fd/" + entry->d_name);
  }
  ::closedir(dir);
  const std::map<int, std::string> expected = {
      {0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}};
  EXPECT_EQ(fds, expected);
}

// ---------------------------------------------------------------------------------------
// Child process handles

TEST_F(ProcessTest, TerminateEscalatesToKillAndReaps) {
  TChildProcess child =
      TChildProcess::Spawn("/bin/sh", {"-c", "trap '' TERM; : > ready; exec /bin/sleep 100"});
  ASSERT_TRUE(WaitFor([&] { return ::access((base_.Path() + "ready").c_str(), F_OK) == 0; }));
  // sleep replaces the shell keeping SIGTERM ignored; wait for that before signalling.
  ASSERT_TRUE(WaitFor([&] { return SettledIn(child.Pid(), "/bin/sleep"); }));
  const pid_t pid = child.Pid();

  child.Terminate();

  EXPECT_FALSE(child.Running());
  ASSERT_TRUE(WIFSIGNALED(child.Status()));
  EXPECT_EQ(WTERMSIG(child.Status()), SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ProcessTest, EndedChildKeepsItsStatusAndIsNotSignalled) {
  TChildProcess child = TChildProcess::Spawn("/bin/sh", {"-c", "exit 7"});
  ASSERT_TRUE(WaitFor([&] { return !child.Running(); }));
  child.Terminate();
  ASSERT_TRUE(WIFEXITED(child.Status()));
  EXPECT_EQ(WEXITSTATUS(child.Status()), 7);
  EXPECT_EQ(child.Wait(), child.Status());
}

TEST_F(ProcessTest, DestructionAndMoveKeepOneOwner) {
  pid_t pid = 0;
  {
    TChildProcess first = TChildProcess::Spawn("/bin/sleep", {"100"});
    pid = first.Pid();
    TChildProcess second = std::move(first);
    EXPECT_FALSE(first.Running());  // NOLINT(bugprone-use-after-move): moved-from is empty
    EXPECT_TRUE(second.Running());
    TChildProcess third = TChildProcess::Spawn("/bin/sleep", {"100"});
    const pid_t thirdPid = third.Pid();
    third = std::move(second);  // ends the child third held
    int status = 0;
    EXPECT_EQ(::waitpid(thirdPid, &status, WNOHANG), -1);
    EXPECT_EQ(third.Pid(), pid);
    EXPECT_TRUE(third.Running());
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The kernel's parent-death signal follows the thread that spawned the child: a child meant
// to die with the process must not die with a thread that ends before it.
TEST_F(ProcessTest, AChildThatDiesWithTheProcessOutlivesTheThreadThatAskedForIt) {
  std::optional<TChildProcess> child;
  pid_t asking = 0;
  std::thread([&] {
    asking = static_cast<pid_t>(::syscall(SYS_gettid));
    child.emplace(
        TChildProcess::Spawn("/bin/sleep", {"100"}, TSpawnOptions{.dieWithParent = true}));
  }).join();
  ASSERT_TRUE(child.has_value());
  // Once the kernel has let go of the thread, any signal for the children it spawned is sent.
  const std::string task = "/proc/self/task/" + std::to_string(asking);
  ASSERT_TRUE(WaitFor([&] { return ::access(task.c_str(), F_OK) != 0; }, std::chrono::seconds(60)));

  // Only a child still alive dies of this signal.
  ASSERT_EQ(::kill(child->Pid(), SIGUSR1), 0);
  const int status = child->Wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGUSR1) << "the child died with the thread that asked for it";
}

// Orphans of our children are handed to this process, so the test can see how they end.
// Whether a process lived through an event is told by its end, not by watching it for a
// while: afterwards it is sent SIGUSR1, which only a process still alive can die of.
class OrphanWatchTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  void TearDown() override {
    for (const auto& [pid, fd] : watched_) {
      ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
      ::waitpid(pid, nullptr, 0);
      ::close(fd);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  // Takes hold of a process while it surely runs, so that no stranger that takes over its
  // number once it has been reaped is ever signalled in its place.
  bool Watch(pid_t pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) watched_.emplace(pid, fd);
    return fd >= 0;
  }
  struct TFate {
    bool lived = false;         // it was still alive after the event: SIGUSR1 ended it
    std::optional<int> status;  // its wait status; nothing when its own parent reaped it
  };
  // Signals a watched process with SIGUSR1 and waits until it has ended (a minute at most,
  // a guard against a hang that fails the test).
  TFate FateOf(pid_t pid) {
    const auto found = watched_.find(pid);
    if (found == watched_.end()) {
      ADD_FAILURE() << "process " << pid << " is not watched";
      return {};
    }
    const int fd = found->second;
    ::syscall(SYS_pidfd_send_signal, fd, SIGUSR1, nullptr, 0);  // ESRCH: it ended before
    pollfd ended{fd, POLLIN, 0};
    if (::poll(&ended, 1, 60000) != 1) {
      ADD_FAILURE() << "process " << pid << " did not end";
      return {};
    }
    TFate fate;
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    // Not ours to reap (ECHILD): its parent was still there when it ended, and reaped it.
    if (got == pid) fate.status = status;
    fate.lived = got == pid && WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1;
    ::close(fd);
    watched_.erase(found);
    return fate;
  }
  TempBaseDir base_;
  std::map<pid_t, int> watched_;  // pid -> its pidfd
};

class ProcessLineageTest : public OrphanWatchTest, public testing::WithParamInterface<bool> {};

TEST_P(ProcessLineageTest, GroupLeaderTakesItsGrandchildAlong) {
  const bool newGroup = GetParam();
  TChildProcess child = TChildProcess::Spawn(
      "/bin/sh", {"-c", "/bin/sleep 100 & echo $! > pid.tmp; mv pid.tmp pid; wait"},
      TSpawnOptions{.newProcessGroup = newGroup});
  std::string text;
  const std::string pidFile = base_.Path() + "pid";
  ASSERT_TRUE(WaitFor([&] { return !(text = ReadTextIfPresent(pidFile).value_or("")).empty(); }));
  const pid_t grandchild = std::stoi(text);
  ASSERT_TRUE(Watch(grandchild));

  child.Terminate();

  // Ended by the group's signal, as our orphan, or else reaped by its shell in the moment
  // before the shell died of the same signal.
  const TFate fate = FateOf(grandchild);
  EXPECT_EQ(fate.lived, !newGroup);
  if (newGroup && fate.status) {
    EXPECT_TRUE(WIFSIGNALED(*fate.status));
  }
}

TEST_P(ProcessLineageTest, DieWithParentEndsTheChildOfAKilledProcess) {
  const bool dieWithParent = GetParam();
  int channel[2];
  ASSERT_EQ(::pipe2(channel, O_CLOEXEC), 0);
  const pid_t middle = ::fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    // The middle process never returns into the test framework.
    ::close(channel[0]);
    try {
      TChildProcess grandchild = TChildProcess::Spawn(
          "/bin/sleep", {"100"}, TSpawnOptions{.dieWithParent = dieWithParent});
      const pid_t pid = grandchild.Pid();
      if (::write(channel[1], &pid, sizeof pid) != sizeof pid) ::_exit(1);
      for (;;) ::pause();
    } catch (...) {
      ::_exit(1);
    }
  }
  ::close(channel[1]);
  pid_t grandchild = 0;
  const ssize_t got = ::read(channel[0], &grandchild, sizeof grandchild);
  ::close(channel[0]);
  // Killed only once the grandchild runs: the request to the kernel has been made by then.
  const bool settled = got == sizeof grandchild && Watch(grandchild) &&
                       WaitFor([&] { return SettledIn(grandchild, "/bin/sleep"); });
  ::kill(middle, SIGKILL);
  ::waitpid(middle, nullptr, 0);
  ASSERT_TRUE(settled);

  const TFate fate = FateOf(grandchild);
  EXPECT_EQ(fate.lived, !dieWithParent);
  if (dieWithParent) {
    ASSERT_TRUE(fate.status.has_value());
    ASSERT_TRUE(WIFSIGNALED(*fate.status));
    EXPECT_EQ(WTERMSIG(*fate.status), SIGKILL);
  }
}

// The waits of the run functions, each on a shell that notes its number and then sleeps in
// a child of its own.
struct TRunCase {
  const char* name;
  std::function<void(const std::string& script)> run;
};

const TRunCase kRunCases[] = {
    {"Wait", [](const std::string& script) { RunWordsAndWait({"/bin/sh", "-c", script}); }},
    {"Capture", [](const std::string& script) { RunWordsAndCapture({"/bin/sh", "-c", script}); }},
    {"Bounded",
     [](const std::string& script) {
       TBoundedCaptureRun("/bin/sh", {"-c", script}, 100, 60000).Collect();
     }},
};

class WaitedChildTest : public OrphanWatchTest {
 protected:
  // A failed assertion must not leave hooks behind that point into a finished test: they
  // go before the watched processes are ended.
  void TearDown() override {
    ResetProgramState();
    OrphanWatchTest::TearDown();
  }
  TFreshProgramState fresh_;
  // The shell starts a sleep, notes its own number and the sleep's, then waits for it.
  std::string Script() const {
    const std::string dir = "'" + base_.Path();
    return "/bin/sleep 100 & echo $$ $! > " + dir + "pid.tmp'; mv " + dir + "pid.tmp' " + dir +
           "pid'; wait; exit 0";
  }
  // The shell's number and its sleep's once noted, both watched; zeros when not noted.
  std::pair<pid_t, pid_t> NotedPids() {
    std::string text;
    const std::string file = base_.Path() + "pid";
    if (!WaitFor([&] { return !(text = ReadTextIfPresent(file).value_or("")).empty(); })) {
      return {0, 0};
    }
    std::istringstream numbers(text);
    pid_t shell = 0;
    pid_t sleep = 0;
    numbers >> shell >> sleep;
    if (!Watch(shell) || !Watch(sleep)) return {0, 0};
    return {shell, sleep};
  }
};

TEST_F(WaitedChildTest, ChildOfAKilledProcessDiesWithIt) {
  for (const TRunCase& c : kRunCases) {
    SCOPED_TRACE(c.name);
    DeleteFile(base_.Path() + "pid");
    const pid_t middle = ::fork();
    ASSERT_GE(middle, 0);
    if (middle == 0) {
      try {
        c.run(Script());
      } catch (...) {
      }
      ::_exit(1);
    }
    const auto [shell, sleep] = NotedPids();
    const bool settled = shell > 0 && WaitFor([&] { return SettledIn(shell, "/bin/sh"); });
    ::kill(middle, SIGKILL);
    ::waitpid(middle, nullptr, 0);
    ASSERT_TRUE(settled);
    const TFate fate = FateOf(shell);
    EXPECT_FALSE(fate.lived) << "the waited-for child outlived the killed process";
    // Killed as the spawning thread went, the shell may be reaped by the process's waiting
    // thread in the moment before that thread dies too; then no status reaches us.
    if (fate.status) {
      ASSERT_TRUE(WIFSIGNALED(*fate.status));
      EXPECT_EQ(WTERMSIG(*fate.status), SIGKILL);
    }
    // The shell's sleep outlives it, handed to us: ours to end.
    FateOf(sleep);
  }
}

TEST_F(WaitedChildTest, CancelledWaitEndsTheChildAndWhatItStarted) {
  int hookCalls = 0;
  bool cancel = false;
  SetProcessWaitCancel([&] { return cancel; });
  for (const TRunCase& c : kRunCases) {
    SCOPED_TRACE(c.name);
    DeleteFile(base_.Path() + "pid");
    cancel = false;
    std::pair<pid_t, pid_t> pids;
    // The cancel request comes from the hook's thread while the child sleeps, once both
    // processes are watched.
    SetProcessWaitHook([&] {
      ++hookCalls;
      if (!cancel && FileExists(base_.Path() + "pid")) {
        pids = NotedPids();
        cancel = true;
      }
    });
    EXPECT_THROW(c.run(Script()), ProcessCancelled);
    const auto [shell, sleep] = pids;
    ASSERT_GT(sleep, 0);
    const TFate shellFate = FateOf(shell);
    EXPECT_FALSE(shellFate.status.has_value()) << "the child was not reaped by the wait";
    // The shell's sleep was in its group: ended by the cancel, as an orphan of ours or reaped
    // by its shell in the moment before the shell died.
    EXPECT_FALSE(FateOf(sleep).lived) << "the sleep the child started outlived the cancel";
  }
  EXPECT_GT(hookCalls, 0);
}

INSTANTIATE_TEST_SUITE_P(OptionOnAndOff, ProcessLineageTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& testInfo) {
                           return testInfo.param ? std::string("On") : std::string("Off");
                         });

}  // namespace
