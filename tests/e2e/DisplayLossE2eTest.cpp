// The real program losing its X server (a logout, a crashed or restarted server) on an Xvfb
// of the test's own, after a conversion has run in this session and while another runs:
// it ends by itself without aborting, with the catalogue saved and the running conversion
// finished, as when it is asked to end while no window can be shown.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "e2e/DesktopDriver.h"
#include "e2e/ProgramUnderTest.h"
#include "engine/Journal.h"
#include "support/EnvOverride.h"
#include "support/JournalSupport.h"
#include "support/LiveHls.h"
#include "support/ProcessSupport.h"
#include "support/ProgramRun.h"
#include "support/TestSupport.h"
#include "support/XServer.h"
#include "util/Files.h"

namespace {

using std::chrono::seconds;

// A recording an earlier run left unconverted, with its journal note: the start converts it.
std::string LeaveRecording(const std::string& base, const std::string& stem) {
  const std::string recording = base + "videos/" + stem + ".ts";
  // Noted before the file exists, as a recording is: a file already there is never noted.
  JournalRecordings({{recording, "mp4"}});
  std::filesystem::copy_file(FakeMediaSample(), recording);
  return recording;
}

// The inode of the file, 0 when there is none: a save replaces the file by a new one.
ino_t InodeOf(const std::string& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST(DisplayLossE2eTest, EndsWithoutAbortingAndFinishesTheRunningConversion) {
  TXvfb server("1024x768x24", 96);
  ASSERT_FALSE(server.Display().empty()) << "no Xvfb could be started";
  const EnvOverride display("DISPLAY", server.Display());
  const TempBaseDir base(true);
  const std::string& b = base.Path();
  std::filesystem::create_directories(b + "Dependencies/venv/bin");
  std::filesystem::create_directories(b + "videos");
  std::filesystem::create_directories(JournalDir());
  ASSERT_EQ(symlink("/usr/bin/python3", (b + "Dependencies/venv/bin/python3").c_str()), 0);
  WriteExecutable(b + "Dependencies/venv/bin/pip", "#!/bin/sh\nexit 0\n");
  // The real ffmpeg; the conversion of "Slow" waits until the test lets it go.
  const std::string gate = b + "gate";
  WriteExecutable(b + "Dependencies/ffmpeg",
                  "#!/bin/sh\ncase \"$*\" in *Slow*) while [ ! -e '" + gate +
                      "' ]; do sleep 0.05; done;; esac\nexec /usr/bin/ffmpeg \"$@\"\n");
  const std::string done = LeaveRecording(b, "Done 2026-01-01");
  const std::string slow = LeaveRecording(b, "Slow 2026-01-01");
  const TRefusingPort noUpdates;

  TProgramRun program(KESTROLA_BINARY, "http://127.0.0.1:" + std::to_string(noUpdates.Port()));
  ASSERT_TRUE(WaitForVisibleWindow(program.Pid(), "^Kestrola - ").has_value());
  ASSERT_TRUE(
      WaitFor([&] { return FileExists(b + "videos/Done 2026-01-01.mp4") && !FileExists(done); },
              seconds(60)))
      << "videos/: " << Joined(Entries(b + "videos"));
  bool slowRuns = false;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const TProcessStamp& process : Descendants(program.Pid())) {
          if (process.commandLine.find("Slow 2026") != std::string::npos) slowRuns = true;
        }
        return slowRuns;
      },
      seconds(30)));
  const std::string catalogue = b + "streams.json";
  const ino_t before = InodeOf(catalogue);

  server.End();
  // Recordings stopped and the catalogue saved without a display; then the conversion that
  // runs is waited for.
  EXPECT_TRUE(WaitFor([&] { return InodeOf(catalogue) != before; }, seconds(30)))
      << "the catalogue was not saved after the display went";
  EXPECT_TRUE(program.Running()) << "the running conversion was not waited for";
  WriteAllText(gate, "");
  const std::optional<int> status = program.WaitForExit(seconds(60));
  ASSERT_TRUE(status.has_value()) << "the program did not end without its display";
  EXPECT_TRUE(WIFEXITED(*status)) << "wait status " << *status << " (SIGABRT is an abort)";
  EXPECT_TRUE(IsPlayableConversion(b + "videos/Slow 2026-01-01.mp4"));
  EXPECT_FALSE(FileExists(slow));
  EXPECT_FALSE(InJournal(slow));
  EXPECT_EQ(Joined(ProcessesUsing(b)), "");
}

}  // namespace
