// A base directory with the fake tool as the venv's interpreter and a videos directory, and
// helpers that drive the scheduler pass by pass.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "catalogue/Functionality.h"
#include "engine/Downloader.h"
#include "engine/Remuxer.h"
#include "engine/Scheduler.h"
#include "python_env/PythonSetup.h"
#include "support/ProcessSupport.h"
#include "support/ProgramState.h"
#include "support/TestSupport.h"

// The link's last part chooses what the fake streamlink does (tests/support/fake_tool.c):
// a live stream writes RecordedBytes and keeps running, a short one writes them and exits,
// an empty one creates an empty file and keeps running, an offline one exits at once
// without a file.
inline constexpr const char* LiveLink = "http://127.0.0.1/stall";
inline constexpr const char* ShortLink = "http://127.0.0.1/short";
inline constexpr const char* EmptyLink = "http://127.0.0.1/empty";
inline constexpr const char* OfflineLink = "http://127.0.0.1/offline";
inline constexpr const char* RecordedBytes = FakeRecordedBytes;

class SchedulerFixture : public ::testing::Test {
 protected:
  SchedulerFixture() {
    std::filesystem::create_directory(videos);
    InstallFakeTool(python);
    VenvPythonPath = python;
    Settings.videosDir = videos;
    Settings.dateFormat = 0;
    Settings.maxResolution = 720;
    Settings.minResolution = 0;
    Settings.streamTimeout = 86400;  // the growth watchdog stays out of these tests
  }

  // Appends a stream and answers its position.
  static std::size_t Add(const std::string& link, const std::string& format = "ts",
                         const std::string& time = "01:00:00",
                         const std::string& name = "Late Show") {
    const std::lock_guard<std::recursive_mutex> lock(StreamsLock);
    TStream stream;
    stream.name = name + " " + std::to_string(Streams.size());
    stream.link = link;
    stream.format = format;
    stream.time = time;
    Streams.push_back(std::move(stream));
    return Streams.size() - 1;
  }
  static TStream& At(std::size_t position) { return Streams[position]; }
  // The stream's recorder as the engine made it (the stream must have one).
  static TDownloader& DownloaderAt(std::size_t position) {
    return dynamic_cast<TDownloader&>(*At(position).recorder);
  }

  static bool TickOnce() {
    const std::lock_guard<std::recursive_mutex> lock(StreamsLock);
    return Tick();
  }
  // Ticks until the stream shows the status; answers whether it did within the time.
  static bool TickUntil(std::size_t position, const std::string& status) {
    return WaitFor([&] {
      TickOnce();
      const std::lock_guard<std::recursive_mutex> lock(StreamsLock);
      return Streams[position].status == status;
    });
  }
  // Lets a pass start the stream's recording; answers the recording's file ("" on failure).
  static std::string StartRecordingAt(std::size_t position) {
    At(position).status = "checking";
    TickOnce();
    if (At(position).recorder == nullptr) {
      ADD_FAILURE() << "no recorder was started";
      return {};
    }
    return At(position).recorder->OutputFile();
  }
  // Ends the recording the user's way, or the scheduler's once the duration has passed.
  static void EndRecordingAt(std::size_t position, bool byStopDownload) {
    const std::lock_guard<std::recursive_mutex> lock(StreamsLock);
    if (byStopDownload) {
      StopDownload(At(position));
    } else {
      MakeDue(At(position).durationTimer);
      Tick();
    }
  }
  // Moves the timer's start back so that the next check finds it elapsed.
  static void MakeDue(TTimer& timer) { timer.start -= timer.length + 1000; }

  // Names of the entries of the videos directory, hidden ones included.
  std::vector<std::string> VideoFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(videos)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
  static std::string Content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static bool HasBytes(const std::string& path) {
    std::error_code error;
    return std::filesystem::file_size(path, error) > 0 && !error;
  }

  TempBaseDir base{true};
  // Ends every fake streamlink and conversion before the directory goes.
  TFreshProgramState fresh;
  const std::string videos = base.Path() + "videos/";
  const std::string python = base.Path() + "venv python3";
};
