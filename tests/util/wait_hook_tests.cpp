// What the start-up window rests on: the wait hook of RunAndWait / RunAndCapture, which
// keeps a waiting GUI thread alive.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "support/ProgramState.h"
#include "util/Processes.h"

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

class ProcessWaitHookTest : public testing::TestWithParam<WaitCase> {
  TFreshProgramState fresh_;
};

TEST_P(ProcessWaitHookTest, CalledRepeatedlyOnTheWaitingThreadWhileTheChildRuns) {
  // About 10 calls are due in 0.5 s; a busy loop would make thousands.
  HookCounter hook;
  const std::string printed = GetParam().run("/bin/sh -c 'printf first; sleep 0.5; printf second'");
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

}  // namespace
