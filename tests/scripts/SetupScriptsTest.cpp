// The set-up of the README's two commands (scripts/install-deps.sh, scripts/run.sh) on a
// system of stand-ins: an os-release and an apt directory of the test's own, and on PATH an
// apt-get, a dpkg-query and a sudo that only note what they were asked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/EnvOverride.h"
#include "support/ProcessSupport.h"
#include "support/TestSupport.h"
#include "util/Files.h"

namespace {

namespace fs = std::filesystem;

const char* const kBookworm =
    "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\nVERSION_ID=\"12\"\n"
    "VERSION_CODENAME=bookworm\n";
const char* const kTrixie =
    "PRETTY_NAME=\"Debian GNU/Linux 13 (trixie)\"\nID=debian\nVERSION_ID=\"13\"\n"
    "VERSION_CODENAME=trixie\n";
const char* const kUbuntu =
    "PRETTY_NAME=\"Ubuntu 24.04 LTS\"\nID=ubuntu\nVERSION_ID=\"24.04\"\n"
    "VERSION_CODENAME=noble\n";
// apt's and dpkg's locks, below the root of the system.
const char* const kAptLocks[] = {"var/lib/dpkg/lock-frontend", "var/lib/dpkg/lock",
                                 "var/lib/apt/lists/lock", "var/cache/apt/archives/lock"};
const char* const kBackportsLine = "deb http://deb.debian.org/debian bookworm-backports main\n";

// A system for the scripts: an os-release, an apt directory, and on PATH a dpkg-query that
// finds nothing installed and an apt-get that only notes its arguments.
class TScriptSystem {
 public:
  explicit TScriptSystem(const std::string& osRelease) {
    for (const std::string& dir : {bin_, apt_ + "sources.list.d"}) fs::create_directories(dir);
    WriteAllText(osRelease_, osRelease);
    WriteAllText(apt_ + "sources.list", "deb http://deb.debian.org/debian stable main\n");
    WriteExecutable(bin_ + "/dpkg-query", "#!/bin/sh\nexit 1\n");
    WriteExecutable(bin_ + "/apt-get", "#!/bin/sh\necho \"$*\" >> '" + log_ + "'\n");
    WriteExecutable(bin_ + "/sudo", "#!/bin/sh\nexec \"$@\"\n");
    WriteExecutable(bin_ + "/cmake", "#!/bin/sh\necho \"cmake $*\" >> '" + log_ + "'\n");
    for (const char* lock : kAptLocks) {
      fs::create_directories(fs::path(locks_ + lock).parent_path());
      WriteAllText(locks_ + lock, "");
    }
  }

  // An apt-get that, as apt's own, first takes every lock without waiting (fcntl) and fails
  // at once when another process holds one.
  void LockingAptGet() const {
    std::string locks;
    for (const char* lock : kAptLocks) locks += "'" + locks_ + lock + "', ";
    WriteExecutable(bin_ + "/apt-get",
                    "#!/usr/bin/python3\nimport fcntl, sys\nheld = []\nfor path in [" + locks +
                        "]:\n    f = open(path, 'w')\n    try:\n"
                        "        fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
                        "    except OSError:\n"
                        "        sys.exit('E: Could not get lock ' + path)\n    held.append(f)\n"
                        "open('" +
                        log_ + "', 'a').write(' '.join(sys.argv[1:]) + '\\n')\n");
  }

  // Runs a script of the repository with the given arguments.
  ToolResult Run(const std::string& script, std::vector<std::string> arguments = {}) const {
    const EnvOverride path("PATH", bin_ + ":/usr/bin:/bin");
    const EnvOverride release("KESTROLA_OS_RELEASE", osRelease_);
    const EnvOverride apt("KESTROLA_APT_DIR", apt_.substr(0, apt_.size() - 1));
    // Never the machine's own apt and dpkg locks.
    const EnvOverride locks("KESTROLA_LOCK_ROOT", locks_.substr(0, locks_.size() - 1));
    const EnvOverride wait("KESTROLA_LOCK_WAIT", std::to_string(lockWait_));
    arguments.insert(arguments.begin(), {"bash", KESTROLA_SOURCE_DIR "/scripts/" + script});
    return RunTool(arguments, base_.Path());
  }

  // Where apt's and dpkg's locks are, ending with "/".
  const std::string& Locks() const { return locks_; }
  void SetLockWait(int seconds) { lockWait_ = seconds; }
  // The apt directory, ending with "/".
  const std::string& Apt() const { return apt_; }
  // The apt-get (and cmake) calls, one a line.
  std::string Calls() const { return ReadTextIfPresent(log_).value_or(""); }
  // Every file of the apt directory, with its name, for a look at what was added.
  std::string AptFiles() const {
    std::string all;
    for (const auto& entry : fs::recursive_directory_iterator(apt_)) {
      if (entry.is_regular_file()) all += entry.path().string() + ":\n" + ReadAllText(entry.path());
    }
    return all;
  }

 private:
  const TTempDir base_{"kestrola-scripts-"};
  const std::string bin_ = base_.Path() + "bin";
  const std::string apt_ = base_.Path() + "apt/";
  const std::string osRelease_ = base_.Path() + "os-release";
  const std::string log_ = base_.Path() + "calls";
  const std::string locks_ = base_.Path() + "root/";
  int lockWait_ = 600;
};

struct InstallCase {
  const char* name;
  const char* osRelease;
  bool backportsBefore;  // sources.list has Debian 12's backports already
  bool leftover;         // an earlier kestrola-backports.list of Debian 12
  int exitCode;
  const char* streamlinkFrom;  // the -t of the streamlink install; "" for the main suite
  bool sourceAfter;            // kestrola-backports.list is there afterwards
  const char* otherRelease;    // named nowhere in apt's calls and sources afterwards
};

void PrintTo(const InstallCase& c, std::ostream* out) { *out << c.name; }

class InstallDepsTest : public testing::TestWithParam<InstallCase> {};

// Each release's own streamlink: Debian 12's backports (whose source it adds when missing),
// Debian 13's main suite, where Debian 12's source of an earlier run goes away again.
TEST_P(InstallDepsTest, InstallsTheReleasesOwnStreamlinkAndNoSourceOfAnother) {
  const InstallCase& c = GetParam();
  const TScriptSystem system(c.osRelease);
  const std::string added = system.Apt() + "sources.list.d/kestrola-backports.list";
  if (c.backportsBefore) {
    WriteAllText(system.Apt() + "sources.list",
                 ReadAllText(system.Apt() + "sources.list") + kBackportsLine);
  }
  if (c.leftover) WriteAllText(added, kBackportsLine);

  const ToolResult ran = system.Run("install-deps.sh");

  ASSERT_EQ(ran.exitCode, c.exitCode) << ran.output;
  const std::string calls = system.Calls();
  EXPECT_EQ(FileExists(added), c.sourceAfter) << system.AptFiles();
  if (c.sourceAfter) {
    EXPECT_EQ(ReadAllText(added), kBackportsLine);
  }
  if (c.exitCode != 0) {
    EXPECT_EQ(calls, "");
    EXPECT_NE(ran.output.find("Debian 12 (bookworm) and Debian 13 (trixie)"), std::string::npos)
        << ran.output;
    return;
  }
  std::string streamlinkCall;
  std::stringstream lines(calls);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" streamlink python3-streamlink") != std::string::npos) streamlinkCall = line;
  }
  ASSERT_NE(streamlinkCall, "") << calls;
  std::string from;  // the word after -t, if any
  if (const std::size_t t = streamlinkCall.find("-t "); t != std::string::npos) {
    from = streamlinkCall.substr(t + 3, streamlinkCall.find(' ', t + 3) - t - 3);
  }
  EXPECT_EQ(from, c.streamlinkFrom) << streamlinkCall;
  EXPECT_EQ((calls + system.AptFiles()).find(c.otherRelease), std::string::npos)
      << calls << system.AptFiles();
}

INSTANTIATE_TEST_SUITE_P(
    Releases, InstallDepsTest,
    testing::Values(
        InstallCase{"Debian12AddsItsBackports", kBookworm, false, false, 0, "bookworm-backports",
                    true, "trixie"},
        InstallCase{"Debian12WithBackportsAddsNone", kBookworm, true, false, 0,
                    "bookworm-backports", false, "trixie"},
        InstallCase{"Debian13TakesItsMainSuite", kTrixie, false, false, 0, "", false, "bookworm"},
        InstallCase{"Debian13DropsDebian12sSource", kTrixie, false, true, 0, "", false, "bookworm"},
        InstallCase{"OtherSystemInstallsNothing", kUbuntu, false, false, 1, "", false, "noble"}),
    [](const testing::TestParamInfo<InstallCase>& param) { return std::string(param.param.name); });

// The packages of each command: testing tools only for the test command.
TEST(InstallDepsSetsTest, RunCommandGetsWhatRunningNeedsAndTheTestCommandTheTestTools) {
  struct Set {
    std::vector<std::string> arguments;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::vector<std::string> running = {"build-essential",      "cmake",  "libgtk2.0-dev",
                                            "libcurl4-openssl-dev", "ffmpeg", "python3-venv"};
  const std::vector<std::string> testing = {
      "clang-19", "libclang-rt-19-dev", "clang-format-19", "libgtest-dev", "xvfb", "lintian"};
  for (const Set& set : {Set{{}, running, testing}, Set{{"--tests"}, running, {}}}) {
    for (const char* release : {kBookworm, kTrixie}) {
      SCOPED_TRACE(std::string(set.arguments.empty() ? "run" : "tests") + " on " + release);
      const TScriptSystem system(release);
      const ToolResult ran = system.Run("install-deps.sh", set.arguments);
      ASSERT_EQ(ran.exitCode, 0) << ran.output;
      std::set<std::string> words;
      std::stringstream calls(system.Calls());
      for (std::string word; calls >> word;) words.insert(word);
      for (const std::string& name : set.present) EXPECT_TRUE(words.contains(name)) << name;
      for (const std::string& name : set.absent) EXPECT_FALSE(words.contains(name)) << name;
      if (!set.arguments.empty()) {
        for (const std::string& name : testing) EXPECT_TRUE(words.contains(name)) << name;
      }
    }
  }
}

// A process that holds a lock on the file as apt does (fcntl), for the given time; the lock
// is held once this has been made. Ended and reaped when it goes.
class TLockHolder {
 public:
  TLockHolder(const std::string& file, std::chrono::milliseconds hold) {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      const int fd = ::open(file.c_str(), O_RDWR);
      struct flock lock = {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      if (fd < 0 || ::fcntl(fd, F_SETLK, &lock) != 0) ::_exit(1);
      (void)!::write(ready[1], "1", 1);
      const struct timespec pause = {hold.count() / 1000, (hold.count() % 1000) * 1000000};
      ::nanosleep(&pause, nullptr);
      ::_exit(0);
    }
    ::close(ready[1]);
    char got = 0;
    const bool locked = pid_ > 0 && ::read(ready[0], &got, 1) == 1;
    ::close(ready[0]);
    if (!locked) throw std::runtime_error("the lock could not be taken: " + file);
  }
  ~TLockHolder() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  TLockHolder(const TLockHolder&) = delete;
  TLockHolder& operator=(const TLockHolder&) = delete;
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Another package manager holds one of the locks: the set-up says so and waits for it, then
// goes on; it gives up with a clear message once the bound has passed. The clock is not
// judged: what counts is what ran, and in which order.
TEST(InstallDepsLockTest, WaitsForAnotherPackageManagerThenGoesOn) {
  for (const char* lock : kAptLocks) {
    SCOPED_TRACE(lock);
    TScriptSystem system(kBookworm);
    system.LockingAptGet();
    const TLockHolder holder(system.Locks() + lock, std::chrono::milliseconds(1500));
    const ToolResult ran = system.Run("install-deps.sh");
    EXPECT_EQ(ran.exitCode, 0) << ran.output;
    EXPECT_NE(ran.output.find("waiting for another package manager (process " +
                              std::to_string(holder.Pid())),
              std::string::npos)
        << ran.output;
    EXPECT_NE(system.Calls().find(" install "), std::string::npos) << system.Calls();
  }
}

TEST(InstallDepsLockTest, GivesUpAfterTheBoundWithTheHoldersNumber) {
  TScriptSystem system(kBookworm);
  system.LockingAptGet();
  system.SetLockWait(1);
  const TLockHolder holder(system.Locks() + "var/lib/apt/lists/lock", std::chrono::seconds(60));
  const ToolResult ran = system.Run("install-deps.sh");
  EXPECT_NE(ran.exitCode, 0) << ran.output;
  EXPECT_NE(ran.output.find("another package manager (process " + std::to_string(holder.Pid()) +
                            ") still holds"),
            std::string::npos)
      << ran.output;
  EXPECT_EQ(system.Calls(), "");
}

// Without a display the run command says so at once and installs and builds nothing.
TEST(RunScriptTest, WithoutADisplaySaysSoBeforeInstallingOrBuilding) {
  for (const std::optional<std::string>& display :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(display ? "DISPLAY empty" : "DISPLAY unset");
    const TScriptSystem system(kBookworm);
    const EnvOverride unset("DISPLAY", display);
    const ToolResult ran = system.Run("run.sh");
    EXPECT_NE(ran.exitCode, 0);
    EXPECT_NE(ran.output.find("no display"), std::string::npos) << ran.output;
    EXPECT_EQ(system.Calls(), "");
  }
}

}  // namespace
