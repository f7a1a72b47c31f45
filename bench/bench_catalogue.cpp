// Saving and loading a catalogue of 10,000 streams (goal: each well under 20 ms).
// --write-catalogue=PATH also writes the catalogue's text, so that bench/compare.py can time
// Python's json.loads of the very same bytes.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <string_view>

#include "catalogue/Functionality.h"

namespace {

// Times turning one in-memory catalogue into text and back, each direction on its own. Both
// benchmarks and the file main writes start from LargeCatalogue, whose streams depend only on
// their index, so the figures compare like with like.
constexpr int kStreams = 10000;

TStreams LargeCatalogue() {
  TStreams streams(kStreams);
  for (int i = 0; i < kStreams; ++i) {
    TStream& stream = streams[i];
    // The quotes and the two-byte é keep the names from being plain ASCII.
    stream.name = "Channel number " + std::to_string(i) + " \"live\" caf\xc3\xa9";
    stream.link = "https://www.example.invalid/channels/" + std::to_string(i) + "/live";
    stream.format = i % 3 == 0 ? "ts" : "mp4";
    stream.fullDur = i % 2 == 0;
    // Stream 3 becomes ts with 01:30:00, stream 4 mp4 with fullDur set and a single space.
    stream.time = stream.fullDur ? " " : "01:30:00";
  }
  return streams;
}

void BM_StreamsToText(benchmark::State& state) {
  const TStreams streams = LargeCatalogue();
  for (auto _ : state) {
    std::string text = StreamsToText(streams);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations() * kStreams);
}
BENCHMARK(BM_StreamsToText)->Unit(benchmark::kMillisecond);

void BM_TextToStreams(benchmark::State& state) {
  // Built before the loop, so the timing covers only parsing and freeing the result.
  const std::string text = StreamsToText(LargeCatalogue());
  for (auto _ : state) {
    TStreams streams = TextToStreams(text);
    if (streams.size() != kStreams) state.SkipWithError("catalogue did not load");
    benchmark::DoNotOptimize(streams);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_TextToStreams)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kWrite = "--write-catalogue=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (!argument.starts_with(kWrite)) continue;
    std::ofstream out(std::string(argument.substr(kWrite.size())), std::ios::binary);
    out << StreamsToText(LargeCatalogue());
    // A failed open also shows up here, ending the run before any benchmark starts.
    if (!out.flush()) return 1;
  }
  // Leaves the unknown --write-catalogue argument in argv, where nothing rejects it.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
