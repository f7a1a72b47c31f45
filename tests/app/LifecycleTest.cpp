// Module start-up and shutdown in a temporary base directory with a prepared environment:
// a python3 stand-in on PATH, an existing venv whose pip records its call, and leftovers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/Lifecycle.h"
#include "catalogue/Functionality.h"
#include "engine/Journal.h"
#include "engine/Remuxer.h"
#include "engine/Scheduler.h"
#include "python_env/PythonSetup.h"
#include "support/EnvOverride.h"
#include "support/JournalSupport.h"
#include "support/ProcessSupport.h"
#include "support/ProgramState.h"
#include "support/StreamBuilders.h"
#include "support/TestMedia.h"
#include "support/TestSupport.h"
#include "util/Files.h"

namespace {

void MakeDir(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }

TStream Sample(const std::string& name) {
  return MakeStream(name, "https://example.invalid/" + name, false, "00:01:00");
}

class LifecycleTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    base_ = std::make_unique<TempBaseDir>(GetParam());
    const std::string b = base_->Path();
    MakeDir(b + "bin");
    WriteExecutable(b + "bin/python3", "#!/bin/sh\necho 'Python 3.11.2'\n");
    const char* const path = std::getenv("PATH");
    path_.emplace("PATH", b + "bin:" + (path != nullptr ? path : ""));
    for (const char* dir : {"Dependencies", "Dependencies/venv", "Dependencies/venv/bin",
                            "Dependencies/temp", "Dependencies/temp/old"}) {
      MakeDir(b + dir);
    }
    WriteExecutable(b + "Dependencies/venv/bin/python3", "#!/bin/sh\nexit 0\n");
    WriteExecutable(b + "Dependencies/venv/bin/pip", "#!/bin/sh\necho \"$@\" >> '" + b +
                                                         "pip-calls.txt'\necho \"$TMPDIR\" > '" +
                                                         b + "pip-tmpdir.txt'\n");
    WriteAllText(b + "Dependencies/temp/leftover.ts", "old");
    WriteAllText(b + "Dependencies/temp/old/part", "old");
    TSettings settings = DefaultSettings();
    settings.videosDir = b;
    settings.maxResolution = 480;
    WriteAllText(b + "settings.txt", SettingsToText(settings));
    WriteAllText(b + "streams.json", StreamsToText({Sample("stored")}));
    fresh_.emplace();
  }

  // The scheduler and the recorders end before the directory goes.
  void TearDown() override {
    path_.reset();
    fresh_.reset();
    base_.reset();
  }

  std::string B() const { return base_->Path(); }

  std::unique_ptr<TempBaseDir> base_;
  std::optional<EnvOverride> path_;
  std::optional<TFreshProgramState> fresh_;
};

TEST_P(LifecycleTest, StartUpPreparesEverythingAndShutdownSaves) {
  const MessageCapture messages;
  const EnvOverride usersTemp("TMPDIR", B() + "users-temp");
  ASSERT_TRUE(InitializeModules());
  EXPECT_TRUE(messages.Texts().empty());
  EXPECT_EQ(ReadAllText(B() + "pip-calls.txt"), "install --upgrade streamlink\n");
  // The children's temporary files go where the next start empties them.
  EXPECT_EQ(ReadAllText(B() + "pip-tmpdir.txt"), B() + "Dependencies/temp\n");
  EXPECT_EQ(VenvPythonPath, B() + "Dependencies/venv/bin/python3");
  EXPECT_TRUE(DirExists(B() + "videos"));
  EXPECT_TRUE(DirExists(B() + "Dependencies/temp"));
  EXPECT_FALSE(FileExists(B() + "Dependencies/temp/leftover.ts"));
  EXPECT_FALSE(DirExists(B() + "Dependencies/temp/old"));
  EXPECT_EQ(TempDir, B() + "Dependencies/temp/");
  EXPECT_EQ(Settings.maxResolution, 480);
  ASSERT_EQ(Streams.size(), 1U);
  EXPECT_EQ(Streams[0].name, "stored");
  ASSERT_NE(Notifier, nullptr);
  EXPECT_FALSE(Notifier->callback);

  // Shutdown without a main window: no scheduler to wait for.
  Streams[0].status = "checking";
  Streams[0].monitor = true;
  AppendStream(Sample("added"));
  ASSERT_TRUE(FinalizeModules());
  EXPECT_FALSE(SchedulerRunning);
  EXPECT_EQ(Streams[0].status, "idle");
  EXPECT_FALSE(Streams[0].monitor);
  EXPECT_EQ(ReadAllText(B() + "streams.json"), StreamsToText(Streams));
  EXPECT_NE(ReadAllText(B() + "streams.json").find("\"added\""), std::string::npos);
}

TEST_P(LifecycleTest, WithoutPythonNothingIsPrepared) {
  path_.emplace("PATH", B() + "Dependencies/temp/old");  // no interpreter there
  const MessageCapture messages;
  EXPECT_FALSE(InitializeModules());
  EXPECT_EQ(messages.Texts(),
            (std::vector<std::string>{"Kestrola needs Python installed to work."}));
  EXPECT_FALSE(DirExists(B() + "videos"));
  EXPECT_TRUE(FileExists(B() + "Dependencies/temp/leftover.ts"));
  EXPECT_FALSE(FileExists(B() + "pip-calls.txt"));
  struct stat info{};
  EXPECT_NE(lstat((B() + "kestrola.lock").c_str(), &info), 0) << "the lock file was made";
}

// A link (or a file) where the program keeps a directory it empties or sweeps: the entry is
// replaced by a directory of the program's own, and what a link names is never touched.
TEST_P(LifecycleTest, LinksInThePlaceOfOwnDirectoriesAreNeverFollowed) {
  const std::string outside = B() + "Documents/";
  MakeDir(outside);
  MakeDir(outside + "sub");
  WriteAllText(outside + "letter.txt", "mine");
  WriteAllText(outside + "sub/photo.jpg", "mine too");
  // Names of journal entries, as a hostile link target might hold.
  WriteAllText(outside + "0123456789abcdef.recs.tmp-abcdefgh", "mine three");
  WriteAllText(outside + "0123456789abcdef.recs", "kestrola recordings\nmp4\n/x.ts\n");
  std::filesystem::remove_all(B() + "Dependencies/temp");
  ASSERT_EQ(::symlink(outside.c_str(), (B() + "Dependencies/temp").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (B() + "Dependencies/recordings").c_str()), 0);

  ASSERT_TRUE(InitializeModules());
  EXPECT_EQ(ReadAllText(outside + "letter.txt"), "mine");
  EXPECT_EQ(ReadAllText(outside + "sub/photo.jpg"), "mine too");
  EXPECT_EQ(ReadAllText(outside + "0123456789abcdef.recs.tmp-abcdefgh"), "mine three");
  EXPECT_TRUE(FileExists(outside + "0123456789abcdef.recs"));
  for (const char* own : {"Dependencies/temp", "Dependencies/recordings"}) {
    struct stat info{};
    ASSERT_EQ(lstat((B() + own).c_str(), &info), 0) << own;
    EXPECT_TRUE(S_ISDIR(info.st_mode)) << own << " is no directory of its own";
  }
  ASSERT_TRUE(FinalizeModules());

  // A plain file in the place of the scratch directory is kept under another name.
  std::filesystem::remove_all(B() + "Dependencies/temp");
  WriteAllText(B() + "Dependencies/temp", "a file of the user's");
  ASSERT_TRUE(InitializeModules());
  EXPECT_TRUE(DirExists(B() + "Dependencies/temp"));
  EXPECT_EQ(ReadAllText(B() + "Dependencies/temp.not-a-directory"), "a file of the user's");
  ASSERT_TRUE(FinalizeModules());
}

TEST_P(LifecycleTest, ShutdownStopsARunningScheduler) {
  ASSERT_TRUE(InitializeModules());
  StartScheduler();
  ASSERT_TRUE(SchedulerRunning);
  ASSERT_TRUE(FinalizeModules());
  EXPECT_FALSE(SchedulerRunning);
  EXPECT_TRUE(SchedulerStopped);
  EXPECT_TRUE(FileExists(B() + "streams.json"));
}

TEST_P(LifecycleTest, FailedSaveIsReportedAndTheRemuxIsStillWaitedFor) {
  ASSERT_TRUE(InitializeModules());
  // A directory in the way of streams.json makes the save fail.
  ASSERT_EQ(std::remove((B() + "streams.json").c_str()), 0);
  MakeDir(B() + "streams.json");
  // A slow fake ffmpeg: the remux ends only well after the save has failed.
  InstallFakeTool(B() + "Dependencies/ffmpeg");
  const EnvOverride slowCopy(FakeFfmpegVariable, "slowcopy");
  const std::string recording = B() + "videos/stored 2024-03-07 10-00-00.ts";
  WriteAllText(recording, TinyTransportStream());
  QueueRemux(recording, "mp4");

  testing::internal::CaptureStderr();
  ASSERT_TRUE(FinalizeModules());
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors.rfind("Kestrola: could not save streams.json: ", 0), 0U) << errors;
  EXPECT_NE(errors.find("Is a directory"), std::string::npos) << errors;
  EXPECT_EQ(errors.back(), '\n');
  EXPECT_EQ(FakeConversionPayload(B() + "videos/stored 2024-03-07 10-00-00.mp4"),
            TinyTransportStream());
  EXPECT_FALSE(FileExists(recording));
}

// The finishing window comes between the stop and the wait: it sees the recordings stopped and
// saved while the conversion still runs, and closing it ends the program without waiting.
TEST_P(LifecycleTest, ShutdownShowsTheFinishingStepAndACutWaitDoesNotWait) {
  ASSERT_TRUE(InitializeModules());
  StartScheduler();
  // A slow fake ffmpeg: each conversion runs long enough to outlast the scheduler's stop and
  // the save before the finishing step, also on a loaded machine.
  InstallFakeTool(B() + "Dependencies/ffmpeg");
  const EnvOverride slowCopy(FakeFfmpegVariable, "slowcopy");
  const EnvOverride slowFor("KESTROLA_FAKE_CONVERT_MS", "4000");
  for (const bool waitedOut : {true, false}) {
    SCOPED_TRACE(waitedOut ? "waited out" : "cut short");
    const std::string name = std::string("stored 2024-03-07 10-00-0") + (waitedOut ? "1" : "2");
    const std::string recording = B() + "videos/" + name + ".ts";
    WriteAllText(recording, TinyTransportStream());
    ASSERT_NO_THROW(std::filesystem::remove(B() + "streams.json"));
    QueueRemux(recording, "mp4");

    int calls = 0;
    const bool waited = FinalizeModules([&] {
      ++calls;
      EXPECT_FALSE(SchedulerRunning);
      EXPECT_TRUE(SchedulerStopped);
      EXPECT_TRUE(FileExists(B() + "streams.json")) << "not saved before the finishing step";
      EXPECT_EQ(UnfinishedRemuxes(), 1);
      return waitedOut;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(waited, waitedOut);
    EXPECT_EQ(UnfinishedRemuxes(), waitedOut ? 0 : 1);
    WaitForRemuxes();
    EXPECT_EQ(FakeConversionPayload(B() + "videos/" + name + ".mp4"), TinyTransportStream());
  }
}

// Start-up after a crash: the conversion temporaries of the journal's recording go (not
// those of other recordings or other formats, nor any elsewhere), the journal's recording is
// converted in the background, and the shutdown waits for that conversion.
TEST_P(LifecycleTest, StartUpFinishesWhatACrashedRunLeftAndShutdownWaitsForIt) {
  const std::string staleTemp = B() + ".stored 2024-03-07 10-00-00.abcdefgh.tmp.mkv";
  const std::string elsewhere = B() + "videos/.stored 2024-03-07 10-00-00.abcdefgh.tmp.mkv";
  // A conversion of another program that shares the videos directory, and a user's file.
  const std::string othersLive = B() + ".other 2024-03-07 10-00-00.abcdefgh.tmp.mp4";
  const std::string usersZip = B() + ".stored 2024-03-07 10-00-00.abcdefgh.tmp.zip";
  MakeDir(B() + "videos");
  WriteAllText(staleTemp, "half a conversion");
  WriteAllText(elsewhere, "not in the videos directory in use");
  WriteAllText(othersLive, "another program's conversion");
  WriteAllText(usersZip, "a user's archive");
  // A slow conversion: start-up must not wait for it, shutdown must.
  InstallFakeTool(B() + "Dependencies/ffmpeg");
  const EnvOverride slowCopy(FakeFfmpegVariable, "slowcopy");
  const std::string recording = B() + "stored 2024-03-07 10-00-00.ts";
  JournalRecordings({{recording, "mkv"}});
  WriteAllText(recording, TinyTransportStream());

  ASSERT_TRUE(InitializeModules());
  EXPECT_FALSE(FileExists(staleTemp));
  EXPECT_TRUE(FileExists(elsewhere));
  EXPECT_TRUE(FileExists(othersLive));
  EXPECT_TRUE(FileExists(usersZip));
  EXPECT_TRUE(FileExists(recording)) << "start-up waited for the conversion";
  ASSERT_TRUE(FinalizeModules());
  // The crash stopped streamlink wherever it was: the conversion reads the recording up to
  // its last video frame, which may be torn and which nothing in the stream marks.
  const std::string whole = TinyTransportStream();
  EXPECT_EQ(FakeConversionPayload(B() + "stored 2024-03-07 10-00-00.mkv"),
            whole.substr(0, whole.size() - 188));
  EXPECT_FALSE(FileExists(recording));
  EXPECT_FALSE(InJournal(recording));
}

INSTANTIATE_TEST_SUITE_P(BaseDirs, LifecycleTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "WithSpace" : "Plain";
                         });

}  // namespace
