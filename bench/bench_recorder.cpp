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

#include "engine/Downloader.h"
#include "engine/Journal.h"
#include "python_env/PythonSetup.h"
#include "util/Files.h"
#include "util/Timers.h"

namespace {

constexpr const char* TermIgnoringStreamlink =
    "#!/bin/sh\n"
    "trap '' TERM\n"
    "sleep 1000 &\n"
    ": > ready\n"
    "while :; do sleep 1; done\n";

// A scratch working directory holding the stand-in interpreter; removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/kestrola-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = std::string(pattern) + "/";
    if (getcwd(oldCwd_, sizeof oldCwd_) == nullptr || chdir(path_.c_str()) != 0) {
      throw std::runtime_error("cannot enter " + path_);
    }
  }
  ~ScratchDir() {
    if (chdir(oldCwd_) == 0) {
      ClearDir(path_);
      rmdir(path_.c_str());
    }
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  char oldCwd_[4096] = {};
};

void BM_StopTermIgnoringRecorder(benchmark::State& state) {
  const ScratchDir dir;
  const std::string python = dir.Path() + "python3";
  WriteAllText(python, TermIgnoringStreamlink);
  chmod(python.c_str(), 0755);
  VenvPythonPath = python;
  const std::string ready = dir.Path() + "ready";

  for (auto _ : state) {
    DeleteFile(ready);
    TDownloader recorder("https://example.com/live", dir.Path() + "out.ts", 0, 0, 60);
    recorder.Start();
    // Measure only once the child has installed its trap and started its own child.
    for (int waited = 0; !FileExists(ready) && waited < 5000; ++waited) SleepMs(1);
    if (!FileExists(ready)) {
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
  const ScratchDir dir;
  CreateDir(dir.Path() + "Dependencies");
  const std::string recording = dir.Path() + "Show 2024-03-07 09-05-03.ts";
  for (auto _ : state) {
    JournalRecording(recording, "mp4");
    ForgetRecording(recording);
  }
}

BENCHMARK(BM_JournalNoteAndClear)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
