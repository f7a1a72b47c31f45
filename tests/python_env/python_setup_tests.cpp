#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "python_env/PythonSetup.h"
#include "support/EnvOverride.h"
#include "support/ProgramState.h"
#include "support/TestSupport.h"
#include "util/Files.h"
#include "util/Processes.h"

namespace {

// RunCase also compares a row's message with this text to decide whether to check that nothing was
// created.
const std::string kNoPython = "Kestrola needs Python installed to work.";
const std::string kNoVenv =
    "Kestrola could not initialize its Python environment. Please ensure python3-venv is "
    "installed.";

// How a fake interpreter on PATH behaves.
enum class TFake {
  Responds,        // "Python 3.11.0" on stdout; "-m venv DIR" makes DIR/bin/python3 and pip
  RespondsNoPip,   // as Responds, but the environment gets no pip
  RespondsNoVenv,  // "Python 3.11.0" on stdout; "-m venv" fails as without python3-venv
  StderrOnly,      // the version on stderr only
  LowerCase,       // "python 3" on stdout
};

// Every fake program appends one line to the log: its name, then each argument in [].
std::string LogLine(const std::string& logPath) {
  // The shell repeats the format ' [%s]' for each argument, so "python3 -m venv DIR" becomes
  // "python3 [-m] [venv] [DIR]" and an argument with a blank in it stays recognisable as one.
  return "printf '%s' \"$(basename \"$0\")\" >> '" + logPath + "'\n" +
         "printf ' [%s]' \"$@\" >> '" + logPath + "'\necho >> '" + logPath + "'\n";
}

std::string PipScript(const std::string& logPath) {
  return "#!/bin/sh\nPATH=/usr/bin:/bin\n" + LogLine(logPath);
}

std::string InterpreterScript(TFake fake, const std::string& logPath) {
  // PATH is set inside the script because the tests' own PATH lacks basename, mkdir and the other
  // tools used below.
  std::string script = "#!/bin/sh\nPATH=/usr/bin:/bin\n" + LogLine(logPath);
  switch (fake) {
    case TFake::StderrOnly:
      return script + "echo 'Python 3.11.0' >&2\n";
    case TFake::LowerCase:
      return script + "echo 'python 3'\n";
    case TFake::RespondsNoVenv:
      return script +
             "[ \"$1\" = -V ] && { echo 'Python 3.11.0'; exit 0; }\n"
             "echo 'No module named venv' >&2\nexit 1\n";
    case TFake::Responds:
    case TFake::RespondsNoPip:
      break;
  }
  // The old python3 is removed before the new one is written: a redirection into a dangling link
  // would follow it to a directory that does not exist and fail. Calls other than -V and "-m venv"
  // exit with 2.
  script +=
      "[ \"$1\" = -V ] && { echo 'Python 3.11.0'; exit 0; }\n"
      "[ \"$1\" = -m ] && [ \"$2\" = venv ] || exit 2\n"
      "mkdir -p \"$3/bin\" || exit 1\n"
      "rm -f \"$3/bin/python3\"\n"
      "printf '#!/bin/sh\\n' > \"$3/bin/python3\" && chmod 755 \"$3/bin/python3\"\n";
  if (fake == TFake::Responds) {
    script +=
        "cat > \"$3/bin/pip\" <<'EOF'\n" + PipScript(logPath) + "EOF\nchmod 755 \"$3/bin/pip\"\n";
  }
  return script;
}

enum class TExisting { None, Venv, DanglingLink, DependenciesIsAFile };

struct BootCase {
  const char* name;
  // Maps the file name on PATH to its behaviour; a name left out is an interpreter that is not
  // installed.
  std::map<std::string, TFake> interpreters;
  TExisting existing;
  bool result;
  std::string message;             // "" when none is shown
  std::vector<std::string> calls;  // "VENV" stands for the environment's directory
};

void PrintTo(const BootCase& c, std::ostream* out) { *out << c.name; }

// A base directory of the test's own, with a folder of stand-in programs first on PATH.
template <class TCase>
class StandInsTest : public testing::TestWithParam<TCase> {
 protected:
  StandInsTest() : base_(true), bin_(base_.Path() + "fake bin"), path_("PATH", bin_) {}
  void SetUp() override { ASSERT_TRUE(CreateDir(bin_)); }

  TempBaseDir base_;
  std::string bin_;
  EnvOverride path_;
  TFreshProgramState fresh_;
};

class BootstrapTest : public StandInsTest<BootCase> {
 protected:
  // The environment as an earlier start would have left it.
  void PrepareExisting(TExisting existing) {
    if (existing == TExisting::None) return;
    if (existing == TExisting::DependenciesIsAFile) {
      WriteAllText(base_.Path() + "Dependencies", "not a directory");
      return;
    }
    const std::string bin = base_.Path() + "Dependencies/venv/bin/";
    for (const std::string dir :
         {"Dependencies/", "Dependencies/venv/", "Dependencies/venv/bin/"}) {
      ASSERT_TRUE(CreateDir(base_.Path() + dir));
    }
    WriteExecutable(bin + "pip", PipScript(LogPath()));
    if (existing == TExisting::Venv) {
      WriteExecutable(bin + "python3", "#!/bin/sh\n");
    } else {
      ASSERT_EQ(::symlink((base_.Path() + "removed/python3.9").c_str(), (bin + "python3").c_str()),
                0);
    }
  }

  std::vector<std::string> Calls() const {
    std::vector<std::string> lines;
    // If no program ran there is no log, which counts as an empty list of calls.
    std::string text = ReadTextIfPresent(LogPath()).value_or("");
    const std::string venv = base_.Path() + "Dependencies/venv";
    std::size_t at;
    while ((at = text.find(venv)) != std::string::npos) text.replace(at, venv.size(), "VENV");
    std::size_t begin = 0;
    for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
      lines.push_back(text.substr(begin, end - begin));
    }
    return lines;
  }

  std::string LogPath() const { return base_.Path() + "calls.log"; }

  // One case of the table; with `askedAhead`, "python3 -V" is started before the bootstrap
  // and must count exactly as if the bootstrap had asked it itself.
  void RunCase(const BootCase& c, bool askedAhead) {
    for (const auto& [name, fake] : c.interpreters) {
      WriteExecutable(bin_ + "/" + name, InterpreterScript(fake, LogPath()));
    }
    PrepareExisting(c.existing);
    const StrArray before = ListDir(base_.Path());
    const MessageCapture messages;

    std::optional<TPythonProbe> probe;
    if (askedAhead) {
      probe.emplace();
      if (c.interpreters.contains("python3")) {
        // Already running while the caller goes on: its call is logged before any collection.
        ASSERT_TRUE(WaitFor([&] { return !Calls().empty(); }, std::chrono::seconds(30)));
      }
    }
    EXPECT_EQ(BootstrapPython({}, probe ? &*probe : nullptr), c.result);

    EXPECT_EQ(Calls(), c.calls);
    const std::vector<std::string> expectedMessages =
        c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message};
    EXPECT_EQ(messages.Texts(), expectedMessages);
    const std::string venvPython = base_.Path() + "Dependencies/venv/bin/python3";
    EXPECT_EQ(VenvPythonPath, c.result ? venvPython : "");
    if (c.result) {
      EXPECT_TRUE(FileExists(venvPython));
    }
    if (c.message == kNoPython) {
      // Only the log of the probes is new: nothing of the program's own was created.
      StrArray after = ListDir(base_.Path());
      std::erase(after, LogPath());
      EXPECT_EQ(after, before);
    }
  }
};

TEST_P(BootstrapTest, RunsTheStepsAndShowsTheRightMessage) { RunCase(GetParam(), false); }

// The expected calls are the same as without the probe, so a second "python3 -V" from the
// bootstrap would fail the comparison.
TEST_P(BootstrapTest, TakesTheInterpretersAnswerAskedAhead) { RunCase(GetParam(), true); }

const std::string kProbe3 = "python3 [-V]";
const std::string kCreate3 = "python3 [-m] [venv] [VENV]";
const std::string kUpgrade = "pip [install] [--upgrade] [streamlink]";

// A quit request while the environment is being made, once its interpreter is there: the
// bootstrap ends without a message, and the next start makes it again instead of taking
// the interpreter for a whole environment.
TEST_F(BootstrapTest, CancelledCreationLeavesNothingTheNextStartTakesForAWholeVenv) {
  const std::string venvPython = base_.Path() + "Dependencies/venv/bin/python3";
  WriteExecutable(bin_ + "/python3",
                  InterpreterScript(TFake::Responds, LogPath()) + "exec sleep 60\n");
  const MessageCapture messages;
  SetProcessWaitHook([] {});
  SetProcessWaitCancel([&] { return FileExists(venvPython); });
  EXPECT_FALSE(BootstrapPython());
  EXPECT_TRUE(messages.Texts().empty());
  EXPECT_EQ(VenvPythonPath, "");

  WriteExecutable(bin_ + "/python3", InterpreterScript(TFake::Responds, LogPath()));
  EXPECT_TRUE(BootstrapPython());
  EXPECT_EQ(Calls(), (std::vector<std::string>{kProbe3, kCreate3, kProbe3, kCreate3, kUpgrade}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BootstrapTest,
    testing::Values(BootCase{"Python3CreatesAndUpgrades",
                             {{"python3", TFake::Responds}, {"python", TFake::Responds}},
                             TExisting::None,
                             true,
                             "",
                             {kProbe3, kCreate3, kUpgrade}},
                    BootCase{"PythonWhenPython3IsMissing",
                             {{"python", TFake::Responds}},
                             TExisting::None,
                             true,
                             "",
                             {"python [-V]", "python [-m] [venv] [VENV]", kUpgrade}},
                    BootCase{"StderrAndLowerCaseDoNotRespond",
                             {{"python3", TFake::StderrOnly},
                              {"python", TFake::LowerCase},
                              {"python2", TFake::Responds}},
                             TExisting::None,
                             true,
                             "",
                             {kProbe3, "python [-V]", "python2 [-V]", "python2 [-m] [venv] [VENV]",
                              kUpgrade}},
                    BootCase{"ExistingVenvIsReused",
                             {{"python3", TFake::Responds}},
                             TExisting::Venv,
                             true,
                             "",
                             {kProbe3, kUpgrade}},
                    BootCase{"DanglingInterpreterLinkIsRecreated",
                             {{"python3", TFake::Responds}},
                             TExisting::DanglingLink,
                             true,
                             "",
                             {kProbe3, kCreate3, kUpgrade}},
                    BootCase{"VenvWithoutPipIsNoEnvironment",
                             {{"python3", TFake::RespondsNoPip}},
                             TExisting::None,
                             false,
                             kNoVenv,
                             {kProbe3, kCreate3}},
                    BootCase{"NoVenvSupport",
                             {{"python3", TFake::RespondsNoVenv}},
                             TExisting::None,
                             false,
                             kNoVenv,
                             {kProbe3, kCreate3}},
                    BootCase{"OnlyStderrInterpreter",
                             {{"python3", TFake::StderrOnly}},
                             TExisting::None,
                             false,
                             kNoPython,
                             {kProbe3}},
                    BootCase{"OnlyLowerCaseInterpreter",
                             {{"python", TFake::LowerCase}},
                             TExisting::None,
                             false,
                             kNoPython,
                             {"python [-V]"}},
                    BootCase{"DependenciesIsAPlainFile",
                             {{"python3", TFake::Responds}},
                             TExisting::DependenciesIsAFile,
                             false,
                             kNoVenv,
                             {kProbe3, kCreate3}},
                    BootCase{"NoInterpreterAtAll", {}, TExisting::None, false, kNoPython, {}}),
    [](const testing::TestParamInfo<BootCase>& testInfo) {
      return std::string(testInfo.param.name);
    });

// An earlier start whose venv step or pip failed or was cut short (killed by a crash or a
// power loss, or ended by a quit request), or an environment an older version left, and
// what the next start makes of it: one that may be broken is made anew, nothing of it kept;
// one that the cut left as it was is kept, with the streamlink it holds.
struct TCutCase {
  const char* name;
  bool olderVersion;     // no earlier start of ours: an interpreter link and no pip
  std::string venvTail;  // the earlier venv step, once bin/python3 and site-packages exist
  std::string pipTail;   // the earlier pip, once it has logged its call
  bool cancelOnHalf;     // a quit request once the earlier pip has written "half"
  bool earlierResult;
  std::string earlierMessage;
  bool remade;  // the next start makes the environment anew
};

void PrintTo(const TCutCase& c, std::ostream* out) { *out << c.name; }

class CutEnvironmentTest : public StandInsTest<TCutCase> {
 protected:
  void SetUp() override {
    StandInsTest::SetUp();
    if (HasFatalFailure()) return;
    // The stand-ins run a tail the test may put in place: the failure of the earlier start.
    const std::string log = base_.Path() + "calls.log";
    const std::string pip = "#!/bin/sh\nPATH=/usr/bin:/bin\n" + LogLine(log) +
                            "VENV=$(dirname \"$(dirname \"$0\")\")\n"
                            "[ -f '" +
                            Tail("pip") + "' ] && . '" + Tail("pip") + "'\nexit 0\n";
    WriteExecutable(
        bin_ + "/python3",
        "#!/bin/sh\nPATH=/usr/bin:/bin\n" + LogLine(log) +
            "[ \"$1\" = -V ] && { echo 'Python 3.11.0'; exit 0; }\n"
            "[ \"$1\" = -m ] && [ \"$2\" = venv ] || exit 2\n"
            "ENV_DIR=${3:?}\n"
            "mkdir -p \"$ENV_DIR/bin\" \"$ENV_DIR/lib/python3.11/site-packages\" || exit 1\n"
            "printf '#!/bin/sh\\n' > \"$ENV_DIR/bin/python3\" &&\n"
            "chmod 755 \"$ENV_DIR/bin/python3\"\n"
            "make_pip() {\ncat > \"$ENV_DIR/bin/pip\" <<'EOF'\n" +
            pip +
            "EOF\nchmod 755 \"$ENV_DIR/bin/pip\"\n}\n"
            "[ -f '" +
            Tail("venv") + "' ] && . '" + Tail("venv") + "'\nmake_pip\n");
  }
  std::string Tail(const std::string& name) const { return base_.Path() + name + "-tail.sh"; }
  std::string Venv() const { return base_.Path() + "Dependencies/venv/"; }
  std::vector<std::string> Calls() const {
    std::vector<std::string> lines = ReadLines(base_.Path() + "calls.log");
    for (std::string& line : lines) {
      const std::size_t at = line.find(base_.Path() + "Dependencies/venv");
      if (at != std::string::npos) line.replace(at, Venv().size() - 1, "VENV");
    }
    return lines;
  }
};

TEST_P(CutEnvironmentTest, NextStartRemakesOnlyWhatMayBeBroken) {
  const TCutCase& c = GetParam();
  if (c.olderVersion) {
    for (const std::string dir : {"Dependencies/", "Dependencies/venv/", "Dependencies/venv/bin/"})
      ASSERT_TRUE(CreateDir(base_.Path() + dir));
    ASSERT_EQ(::symlink("/usr/bin/python3", (Venv() + "bin/python3").c_str()), 0);
  } else {
    WriteAllText(Tail("venv"), c.venvTail);
    WriteAllText(Tail("pip"), c.pipTail);
    const MessageCapture messages;
    if (c.cancelOnHalf) {
      SetProcessWaitHook([] {});
      SetProcessWaitCancel(
          [this] { return FileExists(Venv() + "lib/python3.11/site-packages/half"); });
    }
    EXPECT_EQ(BootstrapPython(), c.earlierResult);
    SetProcessWaitCancel(nullptr);
    SetProcessWaitHook(nullptr);
    EXPECT_EQ(messages.Texts(), c.earlierMessage.empty()
                                    ? std::vector<std::string>{}
                                    : std::vector<std::string>{c.earlierMessage});
    DeleteFile(Tail("venv"));
    DeleteFile(Tail("pip"));
  }
  ASSERT_TRUE(DirExists(Venv()));
  WriteAllText(Venv() + "from-earlier", "");
  DeleteFile(base_.Path() + "calls.log");
  VenvPythonPath.clear();

  const MessageCapture messages;
  EXPECT_TRUE(BootstrapPython());
  EXPECT_TRUE(messages.Texts().empty());
  EXPECT_EQ(VenvPythonPath, Venv() + "bin/python3");
  const std::vector<std::string> made = {"python3 [-V]", "python3 [-m] [venv] [VENV]",
                                         "pip [install] [--upgrade] [streamlink]"};
  const std::vector<std::string> kept = {made[0], made[2]};
  EXPECT_EQ(Calls(), c.remade ? made : kept);
  EXPECT_EQ(FileExists(Venv() + "from-earlier"), !c.remade);
  EXPECT_FALSE(FileExists(Venv() + "lib/python3.11/site-packages/half"));
  EXPECT_TRUE(FileExists(Venv() + "bin/pip"));

  // Whole now: the start after does not make it again.
  DeleteFile(base_.Path() + "calls.log");
  EXPECT_TRUE(BootstrapPython());
  EXPECT_EQ(Calls(), kept);
}

const char* const kHalfInstall = "touch \"$VENV/lib/python3.11/site-packages/half\"\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, CutEnvironmentTest,
    testing::Values(
        TCutCase{"VenvStepExitsOneAfterItsLinks", false, "exit 1\n", "", false, false, kNoVenv,
                 true},
        TCutCase{"VenvStepExitsOneAfterPip", false, "make_pip\nexit 1\n", "", false, false, kNoVenv,
                 true},
        TCutCase{"VenvStepKilledAfterPip", false, "make_pip\nkill -9 $$\n", "", false, false,
                 kNoVenv, true},
        TCutCase{"VenvStepLeavesNoPip", false, "exit 0\n", "", false, false, kNoVenv, true},
        TCutCase{"OlderVersionsVenvCutBeforePip", true, "", "", false, false, "", true},
        TCutCase{"PipKilledMidInstall", false, "", std::string(kHalfInstall) + "kill -9 $$\n",
                 false, true, "", true},
        TCutCase{"PipEndedByAQuitRequestMidInstall", false, "",
                 std::string(kHalfInstall) + "exec sleep 60\n", true, false, "", true},
        TCutCase{"PipKilledBeforeChangingAnything", false, "", "kill -9 $$\n", false, true, "",
                 false},
        TCutCase{"PipFailsWithoutNetwork", false, "", "exit 1\n", false, true, "", false}),
    CaseName());

TEST(PythonPathsTest, FormedFromTheBaseDirectory) {
  const TempBaseDir base(true);
  const std::string dependencies = base.Path() + "Dependencies/";
  ASSERT_FALSE(DirExists(dependencies));
  EXPECT_EQ(DependenciesDir(), dependencies);
  EXPECT_EQ(FfmpegPath(), dependencies + "ffmpeg");
  EXPECT_EQ(VenvDir(), dependencies + "venv");
  EXPECT_EQ(VenvPython(), dependencies + "venv/bin/python3");
  EXPECT_EQ(VenvPip(), dependencies + "venv/bin/pip");
  EXPECT_FALSE(DirExists(dependencies)) << "forming a path made a directory";
  // Made by the step named for it, once, and kept.
  EXPECT_TRUE(EnsureDependenciesDir());
  EXPECT_TRUE(DirExists(dependencies));
  EXPECT_TRUE(EnsureDependenciesDir());
  EXPECT_FALSE(DirExists(dependencies + "venv"));
}

TEST(PythonRespondsTest, NeedsPythonOnStandardOutput) {
  const TempBaseDir base;
  // The scripts below use only echo, which is built into the shell, so they need no PATH of their
  // own.
  const EnvOverride path("PATH", base.Path());
  WriteExecutable(base.Path() + "py-ok", "#!/bin/sh\necho 'Python 3.11.2'\n");
  WriteExecutable(base.Path() + "py-word-inside", "#!/bin/sh\necho 'CPython'\n");
  WriteExecutable(base.Path() + "py-stderr", "#!/bin/sh\necho 'Python 3.11.2' >&2\n");
  WriteExecutable(base.Path() + "py-lower", "#!/bin/sh\necho 'python 3.11.2'\n");
  WriteAllText(base.Path() + "py-not-executable", "#!/bin/sh\necho 'Python 3.11.2'\n");
  // The match is case-sensitive and may lie anywhere in the output: "CPython" contains "Python"
  // and passes, "python 3.11.2" does not.
  const std::map<std::string, bool> cases = {
      {"py-ok", true},     {"py-word-inside", true},     {"py-stderr", false},
      {"py-lower", false}, {"py-not-executable", false}, {"py-missing", false},
  };
  for (const auto& [name, responds] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(PythonResponds(name), responds);
  }
}

// The system's own interpreter and venv module; pip cannot reach a package index here, so
// the upgrade fails, which start-up must survive.
TEST(RealPythonTest, CreatesOnceReusesAndSurvivesAFailingUpgrade) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  const TempBaseDir base(true);
  const TFreshProgramState fresh;
  const EnvOverride path("PATH", "/usr/bin:/bin");
  const MessageCapture messages;
  using Clock = std::chrono::steady_clock;

  ASSERT_EQ(FindPython(), "python3");
  const auto createStart = Clock::now();
  ASSERT_TRUE(EnsureVenv("python3"));
  const auto createEnd = Clock::now();
  const std::string venvPython = base.Path() + "Dependencies/venv/bin/python3";
  EXPECT_TRUE(FileExists(venvPython));
  EXPECT_TRUE(FileExists(base.Path() + "Dependencies/venv/bin/pip"));

  struct stat created{};
  ASSERT_EQ(::stat((base.Path() + "Dependencies/venv/pyvenv.cfg").c_str(), &created), 0);
  const auto upgradeStart = Clock::now();
  EXPECT_TRUE(BootstrapPython());
  const auto upgradeEnd = Clock::now();
  EXPECT_EQ(VenvPythonPath, venvPython);
  EXPECT_TRUE(messages.Texts().empty());

  // Reused, not created again: the configuration file was not rewritten.
  struct stat reused{};
  ASSERT_EQ(::stat((base.Path() + "Dependencies/venv/pyvenv.cfg").c_str(), &reused), 0);
  EXPECT_EQ(reused.st_ino, created.st_ino);
  EXPECT_EQ(reused.st_mtim.tv_sec, created.st_mtim.tv_sec);
  EXPECT_EQ(reused.st_mtim.tv_nsec, created.st_mtim.tv_nsec);
  VenvPythonPath.clear();

  // The system interpreter the environment was made from has gone: its link dangles, and
  // the environment is made usable again instead of refusing to start.
  ASSERT_EQ(::unlink(venvPython.c_str()), 0);
  ASSERT_EQ(::symlink((base.Path() + "removed/python3").c_str(), venvPython.c_str()), 0);
  ASSERT_FALSE(FileExists(venvPython));
  EXPECT_TRUE(EnsureVenv("python3"));
  EXPECT_TRUE(FileExists(venvPython));

  const auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  std::cout << "venv creation: " << ms(createEnd - createStart)
            << " ms; start-up with the reused venv (probe + pip upgrade): "
            << ms(upgradeEnd - upgradeStart) << " ms\n";
}

}  // namespace
