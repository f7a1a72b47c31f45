// What the start-up window rests on: the wait hook of RunAndWait / RunAndCapture, which
// keeps a waiting GUI thread alive, and the bootstrap's step texts, told before each command.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "python_env/PythonSetup.h"
#include "support/TestSupport.h"
#include "util/Files.h"
#include "util/Processes.h"
#include "util/process_test_env.h"

namespace {

// Counts the hook's calls and where they ran; removes the hook on scope exit.
class HookCounter {
 public:
  HookCounter() {
    SetProcessWaitHook([this] {
      ++calls;
      if (std::this_thread::get_id() != installer) foreignThread = true;
    });
  }
  ~HookCounter() { SetProcessWaitHook(nullptr); }
  HookCounter(const HookCounter&) = delete;
  HookCounter& operator=(const HookCounter&) = delete;

  int calls = 0;
  bool foreignThread = false;
  const std::thread::id installer = std::this_thread::get_id();
};

struct WaitCase {
  const char* name;
  std::function<std::string(const std::string&)> run;  // answers what it captured
  std::string captured;  // of the child printing "first", pausing, then "second"
};

class ProcessWaitHookTest : public testing::TestWithParam<WaitCase> {};

TEST_P(ProcessWaitHookTest, CalledRepeatedlyOnTheWaitingThreadWhileTheChildRuns) {
  // About 10 calls are due in 0.5 s; a busy loop would make thousands.
  HookCounter hook;
  const std::string printed =
      GetParam().run("/bin/sh -c 'printf first; sleep 0.5; printf second'");
  EXPECT_GE(hook.calls, 3);
  EXPECT_LE(hook.calls, 100);
  EXPECT_FALSE(hook.foreignThread);
  EXPECT_EQ(printed, GetParam().captured);
}

TEST_P(ProcessWaitHookTest, NotCalledOnceRemovedNorOnAnotherThread) {
  const std::string sleeper = "/bin/sh -c 'sleep 0.3'";
  HookCounter hook;
  std::thread other([&] { GetParam().run(sleeper); });
  other.join();
  EXPECT_EQ(hook.calls, 0);

  SetProcessWaitHook(nullptr);
  GetParam().run(sleeper);
  EXPECT_EQ(hook.calls, 0);
}

TEST_P(ProcessWaitHookTest, UnstartableCommandStillRaises) {
  HookCounter hook;
  EXPECT_THROW(GetParam().run("/nonexistent/kestrola-no-such-program"), ProcessError);
  EXPECT_EQ(hook.calls, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Runners, ProcessWaitHookTest,
    testing::Values(WaitCase{"Wait",
                             [](const std::string& line) {
                               RunAndWait(line);
                               return std::string();
                             },
                             ""},
                    WaitCase{"Capture", [](const std::string& line) { return RunAndCapture(line); },
                             "firstsecond"}),
    [](const testing::TestParamInfo<WaitCase>& param) { return std::string(param.param.name); });

TEST(ProcessWaitHookCaptureTest, OutputStaysIntactAcrossHookCalls) {
  // Output both before and after a pause long enough for several hook calls.
  HookCounter hook;
  const std::string output = RunAndCapture(
      "/bin/sh -c 'head -c 70000 /dev/zero | tr \"\\0\" a; sleep 0.3; "
      "head -c 90000 /dev/zero | tr \"\\0\" b'");
  EXPECT_GE(hook.calls, 2);
  ASSERT_EQ(output.size(), 160000U);
  EXPECT_EQ(output.find_first_not_of('a'), 70000U);
  EXPECT_EQ(output.find_first_not_of('b', 70000), std::string::npos);
}

// ---- The bootstrap's step texts --------------------------------------------------------

enum class TSetup { ExistingVenv, CreatesVenv, NoVenvSupport, NoPython };

struct StepCase {
  const char* name;
  TSetup setup;
  std::vector<std::string> log;  // "STEP <text>" lines are ours, the others the commands'
};

void PrintTo(const StepCase& c, std::ostream* out) { *out << c.name; }

class BootstrapStepsTest : public testing::TestWithParam<StepCase> {
 protected:
  BootstrapStepsTest() : fakeBin_(base_.Path() + "bin"), path_("PATH", fakeBin_) {}

  void SetUp() override {
    ASSERT_TRUE(CreateDir(fakeBin_));
    VenvPythonPath.clear();
    SetBootstrapProgress([this](const std::string& step) {
      std::ofstream(LogPath(), std::ios::app) << "STEP " << step << "\n";
    });
  }
  void TearDown() override {
    SetBootstrapProgress(nullptr);
    VenvPythonPath.clear();
  }

  std::string LogPath() const { return base_.Path() + "log"; }
  std::string Logged(const std::string& name) const {
    return "echo \"" + name + " $*\" >> '" + LogPath() + "'\n";
  }

  void Prepare(TSetup setup) {
    const std::string head = "#!/bin/sh\nPATH=/usr/bin:/bin\n";
    const std::string pip = head + Logged("pip");
    if (setup == TSetup::NoPython) return;
    std::string python = head + Logged("python3") +
                         "[ \"$1\" = -V ] && { echo 'Python 3.11.2'; exit 0; }\n";
    if (setup == TSetup::CreatesVenv) {
      python += "mkdir -p \"$3/bin\" && printf '#!/bin/sh\\n' > \"$3/bin/python3\" &&\n"
                "chmod 755 \"$3/bin/python3\"\ncat > \"$3/bin/pip\" <<'EOF'\n" +
                pip + "EOF\nchmod 755 \"$3/bin/pip\"\n";
    } else {
      python += "exit 1\n";
    }
    WriteExecutable(fakeBin_ + "/python3", python);
    if (setup == TSetup::ExistingVenv) {
      const std::string bin = base_.Path() + "Dependencies/venv/bin/";
      for (const std::string dir : {"Dependencies/", "Dependencies/venv/", "Dependencies/venv/bin/"})
        ASSERT_TRUE(CreateDir(base_.Path() + dir));
      WriteExecutable(bin + "python3", "#!/bin/sh\n");
      WriteExecutable(bin + "pip", pip);
    }
  }

  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    std::string text = ReadAllText(LogPath());
    const std::string venv = base_.Path() + "Dependencies/venv";
    for (std::size_t at; (at = text.find(venv)) != std::string::npos;) {
      text.replace(at, venv.size(), "VENV");
    }
    std::size_t begin = 0;
    for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
      lines.push_back(text.substr(begin, end - begin));
    }
    return lines;
  }

  TempBaseDir base_;
  std::string fakeBin_;
  EnvOverride path_;
};

TEST_P(BootstrapStepsTest, EachStepIsToldJustBeforeItsCommand) {
  Prepare(GetParam().setup);
  const MessageCapture messages;  // the two failures show a message; nothing to click here
  BootstrapPython();
  EXPECT_EQ(LogLines(), GetParam().log);
}

const std::string kLooking = std::string("STEP ") + LookingForPythonText;
const std::string kCreating = std::string("STEP ") + CreatingVenvText;
const std::string kUpdating = std::string("STEP ") + UpdatingStreamlinkText;

INSTANTIATE_TEST_SUITE_P(
    Setups, BootstrapStepsTest,
    testing::Values(
        StepCase{"ExistingVenv",
                 TSetup::ExistingVenv,
                 {kLooking, "python3 -V", kUpdating, "pip install --upgrade streamlink"}},
        StepCase{"CreatesVenv",
                 TSetup::CreatesVenv,
                 {kLooking, "python3 -V", kCreating, "python3 -m venv VENV", kUpdating,
                  "pip install --upgrade streamlink"}},
        StepCase{"NoVenvSupport",
                 TSetup::NoVenvSupport,
                 {kLooking, "python3 -V", kCreating, "python3 -m venv VENV"}},
        StepCase{"NoPython", TSetup::NoPython, {kLooking}}),
    [](const testing::TestParamInfo<StepCase>& param) { return std::string(param.param.name); });

}  // namespace
