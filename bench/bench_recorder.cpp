// Stopping a recorder whose streamlink ignores SIGTERM (and has a child of its own): the
// caller holds the catalogue lock for the whole stop, so it must stay short (goal: < 50 ms).
// Noting a starting recording in the journal happens under that lock as well.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "bench/BenchSupport.h"
#include "engine/Downloader.h"
#include "engine/Journal.h"
#include "python_env/PythonSetup.h"
#include "util/Files.h"
#include "util/Timers.h"

namespace {

void BM_StopTermIgnoringRecorder(benchmark::State& state) {
  const bench::ScratchDir dir;
  // The fake streamlink (tests/support/fake_tool.c) in its "family" mode starts a child of
  // its own, which logs itself once it runs; both ignore SIGTERM.
  VenvPythonPath = KESTROLA_FAKE_TOOL;
  const std::string ready = dir.Path() + "fake.log";
  setenv("KESTROLA_FAKE_LOG", ready.c_str(), 1);
  setenv("KESTROLA_FAKE_STREAMLINK", "family", 1);
  setenv("KESTROLA_FAKE_IGNORE_TERM", "1", 1);

  for (auto _ : state) {
    DeleteFile(ready);
    TDownloader recorder("https://example.com/live", dir.Path() + "out.ts", 0, 0, 60);
    recorder.Start();
    // Measure only once the child has ignored SIGTERM and started its own child.
    const auto childLogged = [&] {
      return ReadTextIfPresent(ready).value_or("").find("child\t") != std::string::npos;
    };
    for (int waited = 0; !childLogged() && waited < 5000; ++waited) SleepMs(1);
    if (!childLogged()) {
      state.SkipWithError("the stand-in streamlink did not start");
      break;
    }
    const auto begin = std::chrono::steady_clock::now();
    recorder.Stop();
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
  }
}

BENCHMARK(BM_StopTermIgnoringRecorder)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50);

// Noting a recording in the journal and clearing it again: the note is written while the
// scheduler holds the catalogue lock, and flushed to disk (goal: < 20 ms on a local disk).
void BM_JournalNoteAndClear(benchmark::State& state) {
  const bench::ScratchDir dir;
  CreateDir(dir.Path() + "Dependencies");
  const std::string recording = dir.Path() + "Show 2024-03-07 09-05-03.ts";
  for (auto _ : state) {
    JournalRecordings({{recording, "mp4"}});
    ForgetRecording(recording);
  }
}

BENCHMARK(BM_JournalNoteAndClear)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
