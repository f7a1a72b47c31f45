// Module start-up and shutdown in a temporary base directory with a prepared environment:
// a python3 stand-in on PATH, an existing venv whose pip records its call, and leftovers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/Lifecycle.h"
#include "catalogue/Functionality.h"
#include "engine/Journal.h"
#include "engine/Remuxer.h"
#include "engine/Scheduler.h"
#include "python_env/PythonSetup.h"
#include "support/TestSupport.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

bool IsDir(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool IsFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

void MakeDir(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }

TStream Sample(const std::string& name) {
  TStream stream;
  stream.name = name;
  stream.link = "https://example.invalid/" + name;
  stream.time = "00:01:00";
  return stream;
}

class LifecycleTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    base_ = std::make_unique<TempBaseDir>(GetParam());
    const std::string b = base_->Path();
    oldPath_ = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    MakeDir(b + "bin");
    WriteExecutable(b + "bin/python3", "#!/bin/sh\necho 'Python 3.11.2'\n");
    setenv("PATH", (b + "bin:" + oldPath_).c_str(), 1);
    for (const char* dir : {"Dependencies", "Dependencies/venv", "Dependencies/venv/bin",
                            "Dependencies/temp", "Dependencies/temp/old"}) {
      MakeDir(b + dir);
    }
    WriteExecutable(b + "Dependencies/venv/bin/python3", "#!/bin/sh\nexit 0\n");
    WriteExecutable(b + "Dependencies/venv/bin/pip",
                    "#!/bin/sh\necho \"$@\" >> '" + b + "pip-calls.txt'\n");
    WriteFile(b + "Dependencies/temp/leftover.ts", "old");
    WriteFile(b + "Dependencies/temp/old/part", "old");
    TSettings settings = DefaultSettings();
    settings.videosDir = b;
    settings.maxResolution = 480;
    WriteFile(b + "settings.txt", SettingsToText(settings));
    WriteFile(b + "streams.json", StreamsToText({Sample("stored")}));
    Streams.clear();
    Notifier = nullptr;
  }

  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    if (SchedulerRunning) StopScheduler();
    Streams.clear();
    base_.reset();
  }

  std::string B() const { return base_->Path(); }

  std::unique_ptr<TempBaseDir> base_;
  std::string oldPath_;
};

TEST_P(LifecycleTest, StartUpPreparesEverythingAndShutdownSaves) {
  const MessageCapture messages;
  ASSERT_TRUE(InitializeModules());
  EXPECT_TRUE(messages.Texts().empty());
  EXPECT_EQ(ReadFile(B() + "pip-calls.txt"), "install --upgrade streamlink\n");
  EXPECT_EQ(VenvPythonPath, B() + "Dependencies/venv/bin/python3");
  EXPECT_TRUE(IsDir(B() + "videos"));
  EXPECT_TRUE(IsDir(B() + "Dependencies/temp"));
  EXPECT_FALSE(IsFile(B() + "Dependencies/temp/leftover.ts"));
  EXPECT_FALSE(IsDir(B() + "Dependencies/temp/old"));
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
  FinalizeModules();
  EXPECT_FALSE(SchedulerRunning);
  EXPECT_EQ(Streams[0].status, "idle");
  EXPECT_FALSE(Streams[0].monitor);
  EXPECT_EQ(ReadFile(B() + "streams.json"), StreamsToText(Streams));
  EXPECT_NE(ReadFile(B() + "streams.json").find("\"added\""), std::string::npos);
}

TEST_P(LifecycleTest, WithoutPythonNothingIsPrepared) {
  setenv("PATH", (B() + "Dependencies/temp/old").c_str(), 1);  // no interpreter there
  const MessageCapture messages;
  EXPECT_FALSE(InitializeModules());
  EXPECT_EQ(messages.Texts(), (std::vector<std::string>{"Kestrola needs Python installed to work."}));
  EXPECT_FALSE(IsDir(B() + "videos"));
  EXPECT_TRUE(IsFile(B() + "Dependencies/temp/leftover.ts"));
  EXPECT_FALSE(IsFile(B() + "pip-calls.txt"));
}

TEST_P(LifecycleTest, ShutdownStopsARunningScheduler) {
  ASSERT_TRUE(InitializeModules());
  StartScheduler();
  ASSERT_TRUE(SchedulerRunning);
  FinalizeModules();
  EXPECT_FALSE(SchedulerRunning);
  EXPECT_TRUE(SchedulerStopped);
  EXPECT_TRUE(IsFile(B() + "streams.json"));
}

TEST_P(LifecycleTest, FailedSaveIsReportedAndTheRemuxIsStillWaitedFor) {
  ASSERT_TRUE(InitializeModules());
  // A directory in the way of streams.json makes the save fail.
  ASSERT_EQ(std::remove((B() + "streams.json").c_str()), 0);
  MakeDir(B() + "streams.json");
  // A slow stand-in ffmpeg: the remux ends only well after the save has failed.
  WriteExecutable(B() + "Dependencies/ffmpeg", "#!/bin/sh\nsleep 1\ncp \"$5\" \"${10}\"\n");
  const std::string recording = B() + "videos/stored 2024-03-07 10-00-00.ts";
  WriteFile(recording, "transport stream bytes");
  QueueRemux(recording, "mp4");

  testing::internal::CaptureStderr();
  FinalizeModules();
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors.rfind("Kestrola: could not save streams.json: ", 0), 0U) << errors;
  EXPECT_NE(errors.find("Is a directory"), std::string::npos) << errors;
  EXPECT_EQ(errors.back(), '\n');
  EXPECT_EQ(ReadFile(B() + "videos/stored 2024-03-07 10-00-00.mp4"), "transport stream bytes");
  EXPECT_FALSE(IsFile(recording));
}

// Start-up after a crash: the conversion temporaries of the videos directory in use go
// (not those elsewhere), the journal's recording is converted in the background, and the
// shutdown waits for that conversion.
TEST_P(LifecycleTest, StartUpFinishesWhatACrashedRunLeftAndShutdownWaitsForIt) {
  const std::string staleTemp = B() + ".stored 2024-03-07 10-00-00.abcdefgh.tmp.mp4";
  const std::string elsewhere = B() + "videos/.stored 2024-03-07 10-00-00.abcdefgh.tmp.mp4";
  MakeDir(B() + "videos");
  WriteFile(staleTemp, "half a conversion");
  WriteFile(elsewhere, "not in the videos directory in use");
  WriteExecutable(B() + "Dependencies/ffmpeg", "#!/bin/sh\nsleep 1\ncp \"$5\" \"${10}\"\n");
  const std::string recording = B() + "stored 2024-03-07 10-00-00.ts";
  JournalRecording(recording, "mkv");
  WriteFile(recording, "transport stream bytes");

  ASSERT_TRUE(InitializeModules());
  EXPECT_FALSE(IsFile(staleTemp));
  EXPECT_TRUE(IsFile(elsewhere));
  EXPECT_TRUE(IsFile(recording)) << "start-up waited for the conversion";
  FinalizeModules();
  EXPECT_EQ(ReadFile(B() + "stored 2024-03-07 10-00-00.mkv"), "transport stream bytes");
  EXPECT_FALSE(IsFile(recording));
  EXPECT_FALSE(IsFile(JournalEntryPath(recording)));
}

INSTANTIATE_TEST_SUITE_P(BaseDirs, LifecycleTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "WithSpace" : "Plain";
                         });

}  // namespace
