// File-safe names in several scripts, and choosing a free recording path while many
// recordings run. Goals: a safe name under 2 µs; a free path under 100 µs with 10,000
// catalogued streams of which 1,000 record and the first name taken.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "catalogue/Functionality.h"
#include "engine/Downloader.h"
#include "engine/FileNames.h"
#include "util/Timers.h"

namespace {

const char* const Names[] = {"Late Show #12: Live!", "«Новости» 24/7 — прямой эфир",
                             "新闻联播：直播 第１２回", "हिन्दी समाचार"};

void BM_FileSafeName(benchmark::State& state) {
  TStream stream;
  stream.name = Names[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(FileSafeName(stream));
  state.SetLabel(stream.name);
}

void BM_RecordingFileNameAmongLiveRecordings(benchmark::State& state) {
  char pattern[] = "/tmp/kestrola-bench-XXXXXX";
  const std::string directory = std::string(::mkdtemp(pattern)) + "/";
  const std::lock_guard<std::recursive_mutex> lock(StreamsLock);
  Settings.videosDir = directory;
  Streams.clear();
  for (int n = 0; n < 10000; ++n) {
    TStream stream;
    stream.name = "Stream " + std::to_string(n);
    if (n % 10 == 0) {
      stream.recorder = std::make_unique<TDownloader>("http://127.0.0.1/x",
                                                      directory + stream.name + ".ts", 720, 0, 60);
    }
    Streams.push_back(std::move(stream));
  }
  TStream stream;
  stream.name = "Новости";
  for (auto _ : state) {
    state.PauseTiming();
    // The name this second gives is taken, so the choice goes on to " (2)".
    const std::string taken = directory + FileSafeName(stream) + " " +
                              DateTimeText(NowFullTime(), Settings.dateFormat) + ".ts";
    const std::ofstream created(taken);
    state.ResumeTiming();
    benchmark::DoNotOptimize(RecordingFileName(stream));
  }
  Streams.clear();
  std::filesystem::remove_all(directory);
}

}  // namespace

BENCHMARK(BM_FileSafeName)->DenseRange(0, 3)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_RecordingFileNameAmongLiveRecordings)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
