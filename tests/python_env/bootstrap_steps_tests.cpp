// What the start-up window shows during the bootstrap: its step texts, each told just
// before its command runs.
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "python_env/PythonSetup.h"
#include "support/EnvOverride.h"
#include "support/ProgramState.h"
#include "support/TestSupport.h"
#include "util/Files.h"

namespace {

// Checks the order of progress texts against the commands they announce by having both write to
// one log file. The fixture makes a folder of fake programs the whole PATH, and its progress
// callback appends a "STEP" line while each fake python3 or pip appends its own name and
// arguments. Prepare must run before BootstrapPython, since it writes the scripts that the
// bootstrap will find. LogLines then reads the shared log back for comparison with the case's
// expected lines.
enum class TSetup { ExistingVenv, CreatesVenv, NoVenvSupport, NoPython };

struct StepCase {
  const char* name;
  TSetup setup;
  std::vector<std::string> log;  // "STEP <text>" lines are ours, the others the commands'
};

void PrintTo(const StepCase& c, std::ostream* out) { *out << c.name; }

class BootstrapStepsTest : public testing::TestWithParam<StepCase> {
 protected:
  // Members are initialized in declaration order, so base_ must stay declared before fakeBin_, and
  // fakeBin_ before path_.
  BootstrapStepsTest() : fakeBin_(base_.Path() + "bin"), path_("PATH", fakeBin_) {}

  void SetUp() override {
    ASSERT_TRUE(CreateDir(fakeBin_));
    // The temporary stream closes at the end of the statement, so the step's line is in the file
    // before a later command appends its own.
    SetBootstrapProgress([this](const std::string& step) {
      std::ofstream(LogPath(), std::ios::app) << "STEP " << step << "\n";
    });
  }

  std::string LogPath() const { return base_.Path() + "log"; }
  std::string Logged(const std::string& name) const {
    // $* stays unexpanded here and is filled in by the shell when the fake runs, giving for
    // example "python3 -V".
    return "echo \"" + name + " $*\" >> '" + LogPath() + "'\n";
  }

  void Prepare(TSetup setup) {
    // The scripts inherit a PATH holding only the fakes, so they reset it to reach mkdir, cat and
    // chmod.
    const std::string head = "#!/bin/sh\nPATH=/usr/bin:/bin\n";
    const std::string pip = head + Logged("pip");
    if (setup == TSetup::NoPython) return;
    std::string python =
        head + Logged("python3") + "[ \"$1\" = -V ] && { echo 'Python 3.11.2'; exit 0; }\n";
    // For "-m venv DIR", $3 is DIR. The quoted 'EOF' keeps $* literal in the pip script until pip
    // itself runs.
    if (setup == TSetup::CreatesVenv) {
      python +=
          "mkdir -p \"$3/bin\" && printf '#!/bin/sh\\n' > \"$3/bin/python3\" &&\n"
          "chmod 755 \"$3/bin/python3\"\ncat > \"$3/bin/pip\" <<'EOF'\n" +
          pip + "EOF\nchmod 755 \"$3/bin/pip\"\n";
    } else {
      // Anything but -V fails here, so with an existing environment an unwanted venv call would
      // fail and show up in the log.
      python += "exit 1\n";
    }
    WriteExecutable(fakeBin_ + "/python3", python);
    if (setup == TSetup::ExistingVenv) {
      const std::string bin = base_.Path() + "Dependencies/venv/bin/";
      for (const std::string dir :
           {"Dependencies/", "Dependencies/venv/", "Dependencies/venv/bin/"})
        ASSERT_TRUE(CreateDir(base_.Path() + dir));
      WriteExecutable(bin + "python3", "#!/bin/sh\n");
      WriteExecutable(bin + "pip", pip);
    }
  }

  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    std::string text = ReadTextIfPresent(LogPath()).value_or("");
    const std::string venv = base_.Path() + "Dependencies/venv";
    for (std::size_t at; (at = text.find(venv)) != std::string::npos;) {
      text.replace(at, venv.size(), "VENV");
    }
    std::size_t begin = 0;
    // Only text ended by a line feed counts as a line; a missing log gives an empty list.
    for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
      lines.push_back(text.substr(begin, end - begin));
    }
    return lines;
  }

  TempBaseDir base_;
  std::string fakeBin_;
  EnvOverride path_;
  TFreshProgramState fresh_;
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
    testing::Values(StepCase{"ExistingVenv",
                             TSetup::ExistingVenv,
                             {kLooking, "python3 -V", kUpdating,
                              "pip install --upgrade streamlink"}},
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
