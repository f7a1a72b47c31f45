// Two real kestrola processes in one base directory: the second shows its one message box,
// which is answered on the X display, and ends with status 0 without touching a file; a
// holder killed with SIGKILL leaves nothing that stops the next start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "KestrolaVersion.h"
#include "e2e/DesktopDriver.h"
#include "support/LiveHls.h"
#include "support/ProcessSupport.h"
#include "support/ProgramRun.h"
#include "support/TestSupport.h"
#include "util/Files.h"
#include "util/Processes.h"

namespace {

using std::chrono::seconds;

const char* const MainTitle = "^Kestrola - " KESTROLA_VERSION " By Dovrane$";
const char* const MessageBoxTitle = "^Kestrola$";

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every entry under the directory with its kind, size, modification time and content.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> entries;
  for (const std::string& entry : ListDir(dir)) {
    struct stat info{};
    lstat(entry.c_str(), &info);
    std::string state = std::to_string(info.st_mode) + " " + std::to_string(info.st_size) + " " +
                        std::to_string(info.st_mtim.tv_sec) + "." +
                        std::to_string(info.st_mtim.tv_nsec);
    if (S_ISREG(info.st_mode)) state += " " + Contents(entry);
    entries[entry] = state;
    if (EndsWithSeparator(entry)) entries.merge(Snapshot(entry));
  }
  return entries;
}

// What a program that shows no window is doing, for failure messages.
std::string Diagnosis(pid_t pid) {
  std::string text = "windows:";
  for (const std::string& name : VisibleWindowNames()) text += " [" + name + "]";
  const std::string proc = "/proc/" + std::to_string(pid) + "/";
  text += "; stat: " + Contents(proc + "stat") + "; wchan: " + Contents(proc + "wchan");
  for (const std::string& task : ListDir(proc + "task")) {
    text += "; thread " + FileNamePart(task.substr(0, task.size() - 1)) + " in " +
            Contents(task + "wchan");
  }
  return text;
}

// For failure messages: how the program ended, or its state while it runs.
std::string State(TProgramRun& run) {
  if (run.Running()) return Diagnosis(run.Pid());
  return "ended with wait status " + std::to_string(run.WaitForExit(seconds(0)).value_or(-1));
}

class InstanceLockE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the test needs an X display";
    // An environment as an earlier start left it: the system's python3 answers the probe,
    // the venv's interpreter exists and its pip does nothing.
    for (const char* dir : {"Dependencies", "Dependencies/venv", "Dependencies/venv/bin"}) {
      ASSERT_TRUE(CreateDir(base_.Path() + dir));
    }
    WriteExecutable(base_.Path() + "Dependencies/venv/bin/python3", "#!/bin/sh\nexit 1\n");
    WriteExecutable(base_.Path() + "Dependencies/venv/bin/pip", "#!/bin/sh\nexit 0\n");
    WriteAllText(base_.Path() + "streams.json",
                 "[\n  {\n    \"name\" : \"Kept\",\n    \"link\" : \"https://example.invalid/a\",\n"
                 "    \"format\" : \"ts\",\n    \"fullDur\" : true,\n    \"time\" : \" \"\n  }\n]");
    proxy_ = "http://127.0.0.1:" + std::to_string(refusing_.Port());
  }

  void CloseAndExpectStatus0(TProgramRun& run, const TScreenWindow& window) {
    SendCloseRequest(window.id);
    const std::optional<int> status = run.WaitForExit(seconds(20));
    ASSERT_TRUE(status.has_value()) << "closing the window did not end the program";
    EXPECT_TRUE(Exited0(*status)) << "wait status " << *status;
  }

  TempBaseDir base_;
  TRefusingPort refusing_;
  std::string proxy_;
};

TEST_F(InstanceLockE2eTest, SecondStartShowsOneMessageAndTouchesNothing) {
  TProgramRun first(KESTROLA_BINARY, proxy_);
  const std::optional<TScreenWindow> main = WaitForVisibleWindow(first.Pid(), MainTitle);
  ASSERT_TRUE(main) << "the first start shows no main window; " << State(first);
  // Leftovers that a second start would clean if it went ahead: a save temporary and the
  // scratch directory's content.
  WriteAllText(base_.Path() + "streams.json.tmp-abcdefgh", "a save in progress");
  WriteAllText(base_.Path() + "Dependencies/temp/part.ts", "scratch");
  const std::map<std::string, std::string> before = Snapshot(base_.Path());

  TProgramRun second(KESTROLA_BINARY, proxy_);
  const std::optional<TScreenWindow> box = WaitForVisibleWindow(second.Pid(), MessageBoxTitle);
  ASSERT_TRUE(box) << "the second start shows no message box";
  EXPECT_FALSE(FindVisibleWindow(second.Pid(), MainTitle)) << "the second start opened its window";
  // Answered as a user does: the pointer on the box, then Return for its OK button.
  ClickAt({box->x + box->width / 2, box->y + 10});
  PressKey("Return");
  const std::optional<int> status = second.WaitForExit(seconds(20));
  ASSERT_TRUE(status.has_value()) << "the answered message box did not end the second start";
  EXPECT_TRUE(Exited0(*status)) << "wait status " << *status;
  EXPECT_EQ(Snapshot(base_.Path()), before);

  // The first one is untouched and still saves its catalogue at its end.
  EXPECT_TRUE(FindVisibleWindow(first.Pid(), MainTitle));
  DeleteFile(base_.Path() + "streams.json.tmp-abcdefgh");
  ASSERT_NO_FATAL_FAILURE(CloseAndExpectStatus0(first, *main));
  EXPECT_NE(Contents(base_.Path() + "streams.json").find("\"Kept\""), std::string::npos);
}

TEST_F(InstanceLockE2eTest, HolderKilledWithSigkillDoesNotBlockTheNextStart) {
  {
    TProgramRun first(KESTROLA_BINARY, proxy_);
    ASSERT_TRUE(WaitForVisibleWindow(first.Pid(), MainTitle))
        << "the first start shows no main window; " << State(first);
    ASSERT_TRUE(FileExists(base_.Path() + "kestrola.lock"));
    ASSERT_EQ(kill(first.Pid(), SIGKILL), 0);
    const std::optional<int> status = first.WaitForExit(seconds(10));
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  }
  TProgramRun next(KESTROLA_BINARY, proxy_);
  const std::optional<TScreenWindow> main = WaitForVisibleWindow(next.Pid(), MainTitle);
  ASSERT_TRUE(main) << "the start after the kill shows no main window; " << State(next);
  ASSERT_NO_FATAL_FAILURE(CloseAndExpectStatus0(next, *main));
}

}  // namespace
