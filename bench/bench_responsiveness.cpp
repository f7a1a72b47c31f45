// Starting 200 recordings in one scheduler pass (the fake streamlink of tests/support): how
// long the pass holds StreamsLock, and, in the real program under X, the longest time its
// main window does not answer a window manager's ping while the pass runs and the user keeps
// pressing buttons. Goal: no more than 150 ms without an answer (Release build).
// KESTROLA_BENCH_PROGRAM names another kestrola binary to measure (an older build, say);
// KESTROLA_BENCH_TRACE prints the progress of the starts and every slow answer.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "bench/BenchSupport.h"
#include "catalogue/Functionality.h"
#include "e2e/DesktopDriver.h"
#include "engine/Scheduler.h"
#include "python_env/PythonSetup.h"
#include "util/Directories.h"
#include "util/Files.h"
#include "util/Processes.h"
#include "util/Timers.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int Recordings = 200;

// Stall: the fake writes a few bytes once and then runs on, as a recording that has begun.
void UseFakeStreamlink(const std::string& dir) {
  VenvPythonPath = KESTROLA_FAKE_TOOL;
  setenv("KESTROLA_FAKE_STREAMLINK", "stall", 1);
  setenv("KESTROLA_FAKE_LOG", (dir + "fake.log").c_str(), 1);
}

// The catalogue of `Recordings` streams kept as .ts for ten minutes, each in the given status.
void FillCatalogue(const std::string& status) {
  const std::lock_guard<std::recursive_mutex> lock(StreamsLock);
  Streams.clear();
  for (int n = 0; n < Recordings; ++n) {
    TStream stream;
    stream.name = "Stream " + std::to_string(n);
    stream.link = "http://127.0.0.1:9/live/" + std::to_string(n);
    stream.format = "ts";
    stream.time = "00:10:00";
    stream.status = status;
    Streams.push_back(std::move(stream));
  }
}

std::size_t StartedStreamlinks(const std::string& log) {
  std::istringstream lines(FileExists(log) ? ReadAllText(log) : std::string());
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line);) count += line.starts_with("streamlink\t");
  return count;
}

void BM_PassStarting200Recordings(benchmark::State& state) {
  const bench::ScratchDir dir;
  UseFakeStreamlink(dir.Path());
  Settings = DefaultSettings();
  Settings.videosDir = dir.Path() + "videos/";
  CreateDir(Settings.videosDir);
  CreateDir(dir.Path() + "Dependencies");
  for (auto _ : state) {
    FillCatalogue("checking");
    const auto begin = Clock::now();
    Tick();
    const auto end = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    StopAllDownloads();
    Streams.clear();
    ClearDir(Settings.videosDir);
    ClearDir(dir.Path() + "Dependencies/");
  }
}

BENCHMARK(BM_PassStarting200Recordings)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// The program's layout: the main window's client size and the controls used here.
constexpr int MainWidth = 500;
constexpr int MainHeight = 415;
constexpr TBox SelectAllBox{192, 40, 79, 21};
constexpr TBox DownloadStreamsButton{312, 203, 168, 40};
constexpr TBox MonitorStreamsButton{312, 299, 168, 40};
constexpr TBox StopMonitoringButton{312, 347, 168, 40};

std::string ProgramPath() {
  const char* other = std::getenv("KESTROLA_BENCH_PROGRAM");
  return other != nullptr ? other : KESTROLA_BINARY;
}

// A base directory as after a first start: a venv whose interpreter is the fake streamlink
// and whose pip does nothing, and the catalogue.
void PrepareBaseDir(const std::string& dir) {
  const std::string bin = dir + "Dependencies/venv/bin/";
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file(KESTROLA_FAKE_TOOL, bin + "python3");
  WriteAllText(bin + "pip", "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(bin + "pip", std::filesystem::perms::owner_all);
  FillCatalogue("idle");
  SaveStreams();
  Streams.clear();
}

struct TRunFigures {
  double allStartedSeconds = 0;  // from the click on "Download Streams"
  double longestUnansweredMs = 0;
  bool complete = false;
};

TRunFigures MeasureOneRun(const std::string& dir) {
  TRunFigures figures;
  // The update check goes to a port of 127.0.0.1 where nothing listens.
  TChildProcess program = TChildProcess::Spawn(
      "/usr/bin/env",
      {"https_proxy=http://127.0.0.1:9", "HTTPS_PROXY=http://127.0.0.1:9", ProgramPath()});
  std::optional<TScreenWindow> window;
  for (int waited = 0; waited < 300 && !window; ++waited) {
    window = FindVisibleWindow(program.Pid(), "^Kestrola - ");
    if (!window) SleepMs(100);
  }
  if (!window) return figures;
  const TFormOnScreen main{*window, MainWidth, MainHeight};
  TWindowPinger pinger(window->id);
  ClickControl(main, SelectAllBox);
  ClickControl(main, DownloadStreamsButton);
  const auto clicked = Clock::now();
  std::optional<Clock::time_point> allStarted;
  std::chrono::microseconds longest{0};
  for (int ping = 0; Clock::now() - clicked < std::chrono::seconds(60); ++ping) {
    // The user keeps pressing buttons that need the catalogue; never twice on the same spot,
    // where xdotool's synchronous move would wait for a motion that does not come.
    if (ping % 10 == 5) {
      ClickControl(main, ping % 20 == 5 ? MonitorStreamsButton : StopMonitoringButton);
    }
    const std::optional<std::chrono::microseconds> answer = pinger.Ping(std::chrono::seconds(30));
    longest = std::max(longest, answer.value_or(std::chrono::seconds(30)));
    if (std::getenv("KESTROLA_BENCH_TRACE") != nullptr &&
        (ping % 10 == 0 ||
         answer.value_or(std::chrono::seconds(30)) > std::chrono::milliseconds(50))) {
      std::fprintf(stderr, "%.3f s: %zu started, ping %.1f ms\n",
                   std::chrono::duration<double>(Clock::now() - clicked).count(),
                   StartedStreamlinks(dir + "fake.log"),
                   static_cast<double>(answer.value_or(std::chrono::seconds(30)).count()) / 1000);
    }
    if (!allStarted && StartedStreamlinks(dir + "fake.log") >= Recordings) {
      allStarted = Clock::now();
    }
    // A while after the last start: the list is redrawn with every new status.
    if (allStarted && Clock::now() - *allStarted > std::chrono::seconds(2)) break;
    SleepMs(2);
  }
  if (allStarted) {
    figures.allStartedSeconds = std::chrono::duration<double>(*allStarted - clicked).count();
    figures.complete = true;
  }
  figures.longestUnansweredMs = static_cast<double>(longest.count()) / 1000.0;
  ::kill(program.Pid(), SIGTERM);
  for (int waited = 0; waited < 600 && program.Running(); ++waited) SleepMs(100);
  return figures;
}

void BM_WindowWhile200RecordingsStart(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("needs an X display");
    return;
  }
  double longest = 0;
  for (auto _ : state) {
    const bench::ScratchDir dir;
    UseFakeStreamlink(dir.Path());
    PrepareBaseDir(dir.Path());
    const TRunFigures figures = MeasureOneRun(dir.Path());
    if (!figures.complete) {
      state.SkipWithError("the program did not start every recording");
      return;
    }
    state.SetIterationTime(figures.allStartedSeconds);
    longest = std::max(longest, figures.longestUnansweredMs);
  }
  state.counters["longest_unanswered_ms"] = longest;
}

BENCHMARK(BM_WindowWhile200RecordingsStart)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
