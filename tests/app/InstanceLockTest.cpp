// Start-up takes the base directory's lock once Python is found, before anything under the
// base directory is touched: while another process holds it, start-up shows one message and
// touches nothing; once that process has been killed, the next start takes the lock. The
// journal is settled only by the lock's holder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "app/Lifecycle.h"
#include "engine/Journal.h"
#include "engine/Recordings.h"
#include "engine/Remuxer.h"
#include "support/EnvOverride.h"
#include "support/JournalSupport.h"
#include "support/ProcessSupport.h"
#include "support/ProgramState.h"
#include "support/TestMedia.h"
#include "support/TestSupport.h"
#include "util/Directories.h"
#include "util/Files.h"
#include "util/Processes.h"

namespace {

// Every entry below the directory with its size and modification time.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> entries;
  for (const std::string& entry : ListDir(dir)) {
    struct stat info{};
    lstat(entry.c_str(), &info);
    entries[entry] = std::to_string(info.st_size) + " " + std::to_string(info.st_mtim.tv_sec) +
                     "." + std::to_string(info.st_mtim.tv_nsec);
    if (EndsWithSeparator(entry)) entries.merge(Snapshot(entry));
  }
  return entries;
}

TEST(InstanceLockTest, SecondStartShowsOneMessageAndTouchesNothingUntilTheHolderIsKilled) {
  const TempBaseDir base;
  const TFreshProgramState fresh;
  EXPECT_EQ(InstanceLockFile(), base.Path() + "kestrola.lock");
  // Had start-up gone on, this interpreter would leave its mark, and the leftovers of the
  // holder's work would be cleaned.
  ASSERT_TRUE(CreateDir(base.Path() + "bin"));
  // (Looking for Python may come first: it leaves no mark.)
  WriteExecutable(base.Path() + "bin/python3", "#!/bin/sh\n[ \"$1\" = -V ] || touch '" +
                                                   base.Path() + "bootstrap ran'\necho Python 3\n");
  const EnvOverride path("PATH", base.Path() + "bin");
  for (const char* dir : {"Dependencies", "Dependencies/temp"}) {
    ASSERT_TRUE(CreateDir(base.Path() + dir));
  }
  WriteAllText(base.Path() + "Dependencies/temp/part.ts", "the holder's scratch");
  WriteAllText(base.Path() + "streams.json.tmp-abcdefgh", "the holder's save");

  // Another process holds the lock, as a running program does: flock(1) from util-linux,
  // leading a group of its own with the command it waits for.
  TChildProcess holder = TChildProcess::Spawn(
      "/usr/bin/flock", {"--nonblock", InstanceLockFile(), "/bin/sleep", "60"}, {true, true});
  ASSERT_TRUE(WaitFor([] { return !TFileLock(InstanceLockFile()).Held(); }))
      << "the holder never took the lock";

  const auto before = Snapshot(base.Path());
  {
    const MessageCapture messages;
    EXPECT_FALSE(InitializeModules());
    EXPECT_EQ(messages.Texts(), std::vector<std::string>{AlreadyRunningText});
  }
  EXPECT_EQ(Snapshot(base.Path()), before);

  ASSERT_EQ(kill(-holder.Pid(), SIGKILL), 0);
  holder.Wait();
  // The sleep shares flock's lock and is reaped by init, a moment after flock itself.
  ASSERT_TRUE(WaitFor([] { return TFileLock(InstanceLockFile()).Held(); }))
      << "the killed holder's lock was never released";
  const MessageCapture messages;
  EXPECT_TRUE(LockBaseDir());
  EXPECT_TRUE(LockBaseDir()) << "taking it again in the same process must not refuse";
  EXPECT_TRUE(messages.Texts().empty());
}

// No lock file can be opened (here a directory stands in its place, whoever runs the test):
// the program goes on without a lock, and standard error says why.
TEST(InstanceLockTest, StartingWithoutALockSaysWhy) {
  const TempBaseDir base;
  ASSERT_EQ(::mkdir(InstanceLockFile().c_str(), 0755), 0);
  testing::internal::CaptureStderr();
  const bool started = LockBaseDir();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(started);
  EXPECT_NE(said.find("starting without an instance lock"), std::string::npos) << said;
  EXPECT_NE(said.find(InstanceLockFile()), std::string::npos) << said;
  EXPECT_NE(said.find(std::strerror(EISDIR)), std::string::npos) << said;
}

// Another program running in the same base directory holds its lock: the recordings it noted
// in the journal are live, so start-up leaves them alone; once it has gone they are settled.
TEST(InstanceLockTest, RecordingsOfAnotherRunningInstanceAreLeftAlone) {
  const TempBaseDir base;
  const TFreshProgramState fresh;
  ASSERT_TRUE(CreateDir(base.Path() + "Dependencies"));
  InstallFakeTool(base.Path() + "Dependencies/ffmpeg");
  const EnvOverride convert(FakeFfmpegVariable, "ok");
  const std::string recording = base.Path() + "Live 2024-03-07 09-05-03.ts";
  JournalRecordings({{recording, "mp4"}});
  const std::string recorded = TinyTransportStream();
  WriteAllText(recording, recorded);
  const int other = ::open(InstanceLockFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);

  EXPECT_EQ(TakeBaseDirLock(), TBaseDirLock::HeldByAnother);
  ResumeInterruptedRecordings();
  WaitForRemuxes();
  EXPECT_EQ(ReadAllText(recording), recorded);
  EXPECT_TRUE(InJournal(recording));

  ::close(other);
  EXPECT_EQ(TakeBaseDirLock(), TBaseDirLock::Held);
  ResumeInterruptedRecordings();
  WaitForRemuxes();
  EXPECT_FALSE(FileExists(recording));
  EXPECT_EQ(FakeConversionPayload(RemuxFinalName(recording, "mp4")), "converted");
  EXPECT_FALSE(InJournal(recording));
}

}  // namespace
