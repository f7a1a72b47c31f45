// The remux workers' memory over a long run: one-second recordings converted one after another
// by the stand-in ffmpeg of tests/support, as a monitoring run converts hundreds of them. The
// goal: the address space stays flat however many conversions a run makes (a finished worker
// keeps no stack); reported as the growth in MB after the last of them.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/BenchSupport.h"
#include "engine/Remuxer.h"
#include "util/Files.h"
#include "util/Timers.h"

namespace {

long AddressSpaceKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::strtol(line.c_str() + 7, nullptr, 10);
  }
  return -1;
}

void BM_AddressSpaceAfterConversions(benchmark::State& state) {
  const bench::ScratchDir dir;
  CreateDir(dir.Path() + "Dependencies");
  if (::symlink(KESTROLA_FAKE_TOOL, (dir.Path() + "Dependencies/ffmpeg").c_str()) != 0) {
    state.SkipWithError("cannot install the stand-in ffmpeg");
    return;
  }
  setenv("KESTROLA_FAKE_FFMPEG", "ok", 1);
  InitRemuxer();
  const auto conversions = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const long before = AddressSpaceKb();
    int converted = 0;
    for (int i = 0; i < conversions; ++i) {
      const std::string recording = dir.Path() + "Show " + std::to_string(i) + ".ts";
      WriteAllText(recording, "recorded");
      QueueRemux(recording, "mp4");
      while (UnfinishedRemuxes() > 0) SleepMs(1);
      if (!FileExists(recording)) ++converted;
    }
    state.counters["growth_MB"] = static_cast<double>(AddressSpaceKb() - before) / 1024.0;
    state.counters["converted"] = converted;
    WaitForRemuxes();
  }
}

BENCHMARK(BM_AddressSpaceAfterConversions)
    ->Arg(60)
    ->Arg(180)
    ->Arg(540)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
