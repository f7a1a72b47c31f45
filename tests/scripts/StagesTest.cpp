// The test command (scripts/test.sh) and the sanitizer runs (scripts/sanitize.sh) as they are,
// in a copy of the scripts directory where everything they run is a stand-in: the other
// scripts, cmake and ctest note their arguments and fail when told to. Every stage runs
// whatever failed before it, one that needs a failed one's output is skipped and says so,
// and the last line is the verdict.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app) << text;
}

// A copy of the repository's scripts/ in a directory of its own, with the scripts named
// real copied and every other one replaced by a stand-in; cmake and ctest stand-ins on PATH.
class TStageTree {
 public:
  explicit TStageTree(const std::set<std::string>& real) {
    fs::create_directories(root_ + "scripts");
    fs::create_directories(bin_);
    fs::create_directories(root_ + "fail");
    for (const auto& entry : fs::directory_iterator(KESTROLA_SOURCE_DIR "/scripts")) {
      const std::string name = entry.path().filename().string();
      if (real.contains(name)) {
        fs::copy_file(entry.path(), root_ + "scripts/" + name);
      } else {
        WriteExecutable(root_ + "scripts/" + name, StandIn(name));
      }
    }
    for (const char* tool : {"cmake", "ctest"}) WriteExecutable(bin_ + tool, StandIn(tool));
  }

  // The stand-in `name` fails when called with an argument that contains the word ("": with
  // any arguments).
  void Fail(const std::string& name, const std::string& word = "") const {
    WriteText(root_ + "fail/" + name, word + "\n");
  }

  // Makes the file an executable with that body (a build's product).
  void Product(const std::string& relative, const std::string& body) const {
    fs::create_directories(fs::path(root_ + relative).parent_path());
    WriteExecutable(root_ + relative, body);
  }

  ToolResult Run(const std::string& script) const {
    const EnvOverride path("PATH", bin_ + ":/usr/bin:/bin");
    // A display of its own: no Xvfb is started, and the GUI tests are not left out.
    const EnvOverride display("DISPLAY", std::string(":99"));
    // The build trees of the scripts' defaults, inside the copy.
    const EnvOverride build("KESTROLA_BUILD_DIR", std::nullopt);
    const EnvOverride release("KESTROLA_RELEASE_BUILD_DIR", std::nullopt);
    const EnvOverride asan("KESTROLA_ASAN_BUILD_DIR", std::nullopt);
    const EnvOverride tsan("KESTROLA_TSAN_BUILD_DIR", std::nullopt);
    return RunTool({"bash", root_ + "scripts/" + script}, root_);
  }

  // Every call of a stand-in, one a line: its name and its arguments, with the paths inside
  // the copy made relative ("ctest --test-dir build-asan ...").
  std::string Calls() const {
    std::string calls = ReadTextIfPresent(root_ + "calls").value_or("");
    for (std::size_t at; (at = calls.find(root_)) != std::string::npos;)
      calls.erase(at, root_.size());
    return calls;
  }

 private:
  std::string StandIn(const std::string& name) const {
    const std::string fail = root_ + "fail/" + name;
    return "#!/bin/sh\necho \"" + name + " $*\" >> '" + root_ + "calls'\n[ -e '" + fail +
           "' ] || exit 0\nwhile read -r word; do\n  case \" $* \" in *\"$word\"*) exit 1 ;; "
           "esac\ndone < '" +
           fail + "'\nexit 0\n";
  }

  const TTempDir base_{"kestrola-stages-"};
  const std::string root_ = base_.Path() + "tree/";
  const std::string bin_ = base_.Path() + "bin/";
};

std::string LastLine(const std::string& output) {
  std::string last;
  std::stringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) last = line;
  }
  return last;
}

// How many stages said they passed.
int PassedStages(const std::string& output) {
  int passed = 0;
  std::stringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("==== ") && line.find(": passed in ") != std::string::npos) ++passed;
  }
  return passed;
}

struct TStandInFault {
  const char* name;  // a script of scripts/, or cmake or ctest
  const char* word;  // the argument that makes it fail; "" for any
};

struct StageCase {
  const char* name;
  std::vector<TStandInFault> faults;
  const char* verdict;              // the last line; "" for a pass, whatever the number of stages
  std::vector<std::string> called;  // calls (their beginnings) that were made all the same
  std::vector<std::string> notCalled;  // calls (their beginnings) that were not made
  std::vector<std::string> said;       // lines of the output
};

void PrintTo(const StageCase& c, std::ostream* out) { *out << c.name; }

bool HasCall(const std::string& calls, const std::string& beginning) {
  std::stringstream lines(calls);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(beginning)) return true;
  }
  return false;
}

void ExpectVerdict(const StageCase& c, const TStageTree& tree, const std::string& script) {
  for (const TStandInFault& fault : c.faults) tree.Fail(fault.name, fault.word);
  const ToolResult ran = tree.Run(script);
  const std::string calls = tree.Calls();
  const std::string last = LastLine(ran.output);
  if (std::string(c.verdict).empty()) {
    EXPECT_EQ(ran.exitCode, 0) << ran.output;
    EXPECT_EQ(last, script + ": PASS (" + std::to_string(PassedStages(ran.output)) + " stages)")
        << ran.output;
    EXPECT_GT(PassedStages(ran.output), 1) << ran.output;
  } else {
    EXPECT_NE(ran.exitCode, 0) << ran.output;
    EXPECT_EQ(last, c.verdict) << ran.output;
  }
  for (const std::string& call : c.called)
    EXPECT_TRUE(HasCall(calls, call)) << call << "\n" << calls;
  for (const std::string& call : c.notCalled) {
    EXPECT_FALSE(HasCall(calls, call)) << call << "\n" << calls;
  }
  for (const std::string& line : c.said) {
    EXPECT_NE(ran.output.find(line + "\n"), std::string::npos) << line << "\n" << ran.output;
  }
}

// What every run of the test command makes, unless a stage before it failed that it needs.
const std::vector<std::string> kEveryStage = {
    "install-deps.sh --tests", "build.sh",    "ctest --test-dir", "check-format.sh",
    "cmake --build",           "sanitize.sh", "fuzz.sh"};

class TestCommandTest : public testing::TestWithParam<StageCase> {};

TEST_P(TestCommandTest, RunsEveryStageAndEndsOnTheVerdict) {
  const TStageTree tree({"test.sh", "stages.sh", "platform.sh", "display.sh"});
  ExpectVerdict(GetParam(), tree, "test.sh");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, TestCommandTest,
    testing::Values(
        StageCase{"AllPass", {}, "", kEveryStage, {}, {}},
        StageCase{"MainSuiteFails",
                  {{"ctest", ""}},
                  "test.sh: FAIL (main suite)",
                  kEveryStage,
                  {},
                  {"==== main suite: FAILED (exit status 1) after 0 s"}},
        StageCase{"MainSuiteAndFuzzingFail",
                  {{"ctest", ""}, {"fuzz.sh", ""}},
                  "test.sh: FAIL (main suite, fuzzing)",
                  kEveryStage,
                  {},
                  {}},
        StageCase{"DependenciesFailTheRestStillRuns",
                  {{"install-deps.sh", ""}},
                  "test.sh: FAIL (dependencies)",
                  kEveryStage,
                  {},
                  {}},
        StageCase{"BuildFailsTheSuiteIsSkipped",
                  {{"build.sh", ""}},
                  "test.sh: FAIL (build; skipped: main suite)",
                  {"check-format.sh", "cmake --build", "sanitize.sh", "fuzz.sh"},
                  {"ctest"},
                  {"==== main suite: SKIPPED (build did not pass)"}},
        StageCase{"PackageFailsItsBenchmarksAreSkipped",
                  {{"cmake", "--target package"}, {"check-format.sh", ""}},
                  "test.sh: FAIL (layout check, package build; skipped: benchmarks without tests)",
                  {"ctest --test-dir", "sanitize.sh", "fuzz.sh"},
                  {},
                  {"==== benchmarks without tests: SKIPPED (package build did not pass)"}}),
    [](const testing::TestParamInfo<StageCase>& param) { return std::string(param.param.name); });

// The ThreadSanitizer build's deliberate race, as ThreadSanitizer reports it.
const char* const kRaceProbe =
    "#!/bin/sh\necho 'WARNING: ThreadSanitizer: data race'\necho '  #0 "
    "KestrolaRaceProbeOnGuiThread'\necho '  #1 RunQueuedCall'\nexit 66\n";

class SanitizerRunsTest : public testing::TestWithParam<StageCase> {};

TEST_P(SanitizerRunsTest, RunsBothSanitizersAndEndsOnTheVerdict) {
  const TStageTree tree({"sanitize.sh", "stages.sh", "platform.sh"});
  tree.Product("build-tsan/tests/ui/gui_race_probe", kRaceProbe);
  ExpectVerdict(GetParam(), tree, "sanitize.sh");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SanitizerRunsTest,
    testing::Values(
        StageCase{"AllPass",
                  {},
                  "",
                  {"cmake --build build-asan", "ctest --test-dir build-asan",
                   "cmake --build build-tsan", "ctest --test-dir build-tsan"},
                  {},
                  {"sanitize: ThreadSanitizer reported the deliberate GUI race, as it must"}},
        StageCase{"AddressSanitizerBuildFailsThreadSanitizerStillRuns",
                  {{"cmake", "build-asan"}},
                  "sanitize.sh: FAIL (AddressSanitizer build; skipped: AddressSanitizer tests, "
                  "AddressSanitizer GUI tests)",
                  {"cmake --build build-tsan", "ctest --test-dir build-tsan"},
                  {"ctest --test-dir build-asan"},
                  {"==== AddressSanitizer tests: SKIPPED (AddressSanitizer build did not pass)"}},
        StageCase{"AddressSanitizerTestsFailThreadSanitizerStillRuns",
                  {{"ctest", "build-asan"}},
                  "sanitize.sh: FAIL (AddressSanitizer tests, AddressSanitizer GUI tests)",
                  {"cmake --build build-tsan", "ctest --test-dir build-tsan"},
                  {},
                  {}},
        StageCase{"ThreadSanitizerBuildFails",
                  {{"cmake", "build-tsan"}},
                  "sanitize.sh: FAIL (ThreadSanitizer build; skipped: ThreadSanitizer race "
                  "probe, ThreadSanitizer tests)",
                  {"ctest --test-dir build-asan"},
                  {"ctest --test-dir build-tsan"},
                  {}}),
    [](const testing::TestParamInfo<StageCase>& param) { return std::string(param.param.name); });

}  // namespace
