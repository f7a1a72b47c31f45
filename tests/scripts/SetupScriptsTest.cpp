// The set-up of the README's two commands (scripts/install-deps.sh, scripts/run.sh) on a
// system of stand-ins: an os-release and an apt directory of the test's own, and on PATH an
// apt-get, a dpkg-query and a sudo that only note what they were asked.
#include <gtest/gtest.h>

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
  }

  // Runs a script of the repository with the given arguments.
  ToolResult Run(const std::string& script, std::vector<std::string> arguments = {}) const {
    const EnvOverride path("PATH", bin_ + ":/usr/bin:/bin");
    const EnvOverride release("KESTROLA_OS_RELEASE", osRelease_);
    const EnvOverride apt("KESTROLA_APT_DIR", apt_.substr(0, apt_.size() - 1));
    arguments.insert(arguments.begin(), {"bash", KESTROLA_SOURCE_DIR "/scripts/" + script});
    return RunTool(arguments, base_.Path());
  }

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
