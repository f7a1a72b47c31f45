// One scheduler pass over a large catalogue in its steady state: idle streams and
// monitored streams waiting for their retry. Goal: under 1 ms for 10,000 streams.
#include <benchmark/benchmark.h>

#include <mutex>
#include <string>

#include "catalogue/Functionality.h"
#include "engine/Scheduler.h"

namespace {

void FillCatalogue(std::int64_t count) {
  const std::lock_guard<std::recursive_mutex> lock(StreamsLock);
  Streams.clear();
  Streams.reserve(static_cast<std::size_t>(count));
  for (std::int64_t n = 0; n < count; ++n) {
    TStream stream;
    stream.name = "Stream " + std::to_string(n);
    stream.link = "http://127.0.0.1/" + std::to_string(n);
    if (n % 2 == 1) {
      stream.monitor = true;
      stream.status = "monitoring";
      TimerStart(stream.retryTimer, 1000000000);  // never due while measuring
    }
    Streams.push_back(std::move(stream));
  }
}

void BM_TickMixedIdleMonitoring(benchmark::State& state) {
  FillCatalogue(state.range(0));
  const std::lock_guard<std::recursive_mutex> lock(StreamsLock);
  for (auto _ : state) {
    benchmark::DoNotOptimize(Tick());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  Streams.clear();
}

}  // namespace

BENCHMARK(BM_TickMixedIdleMonitoring)->Arg(10000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
