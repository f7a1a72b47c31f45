// A whole conversion of a recording by the remux worker (the scan of the recording's streams,
// ffmpeg's stream copy, the check that the converted file is whole and holds every stream,
// the flush and the rename that replaces the recording) against
// ffmpeg's own stream copy of the same file. Goal: at most 1.1 times ffmpeg's own copy.
// The two ways of checking a conversion are measured on their own too: reading the container's
// index, and having ffmpeg read the whole file back.
//
// The recording is made once, in the directory of KESTROLA_BENCH_DIR (default /tmp, so that it
// lies on the disk the user's videos would), about KESTROLA_BENCH_REMUX_MB megabytes long (default
// 64; 400 for the figures of a long recording). The Fragmented benchmarks do the same for fMP4
// HLS as streamlink records it when the stream's encoder restarts once with the same settings:
// two pieces, each an init segment and its fragments, which the worker joins end to end.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench/BenchSupport.h"
#include "engine/Containers.h"
#include "engine/Remuxer.h"
#include "engine/TransportStreams.h"
#include "support/TestMedia.h"
#include "util/Files.h"
#include "util/Processes.h"

namespace {

constexpr const char* Ffmpeg = "/usr/bin/ffmpeg";

std::string Environment(const char* name, const std::string& otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : otherwise;
}

bool Run(const StrArray& arguments) {
  TChildProcess child = TChildProcess::Spawn(Ffmpeg, arguments);
  const int status = child.Wait();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A base directory with Dependencies/ffmpeg and a recording of the asked size, kept while
// the process runs.
class TRemuxBench {
 public:
  explicit TRemuxBench(bool fragmented)
      : dir_(Environment("KESTROLA_BENCH_DIR", "/tmp")), base_(dir_.Path()) {
    if (!CreateDir(base_ + "Dependencies") ||
        symlink(Ffmpeg, (base_ + "Dependencies/ffmpeg").c_str()) != 0) {
      throw std::runtime_error("cannot prepare " + base_);
    }
    const long megabytes =
        std::strtol(Environment("KESTROLA_BENCH_REMUX_MB", "64").c_str(), nullptr, 10);
    // Random pixels stored losslessly: about 9 MB a second.
    const TTestMedia media = {.seconds = static_cast<int>((megabytes + 8) / 9),
                              .size = "640x360",
                              .incompressible = true};
    if (fragmented) {
      TTestMedia half = media;
      half.seconds = (media.seconds + 1) / 2;
      MakeFragmentedTestMedia({half, half}, Master());
    } else {
      MakeTestMedia(media, Master());
    }
  }

  std::string Master() const { return base_ + "master.ts"; }
  std::string Base() const { return base_; }
  // A recording to convert: a second name of the master, which the worker's deletion of the
  // recording takes away without touching the master.
  std::string FreshRecording() const {
    const std::string recording = base_ + "Show 2024-03-07 09-05-03.ts";
    DeleteFile(recording);
    DeleteFile(base_ + "Show 2024-03-07 09-05-03.mp4");
    if (link(Master().c_str(), recording.c_str()) != 0) throw std::runtime_error("link");
    return recording;
  }

 private:
  const bench::ScratchDir dir_;
  const std::string base_;
};

TRemuxBench& Bench(bool fragmented = false) {
  if (fragmented) {
    static TRemuxBench bench(true);
    return bench;
  }
  static TRemuxBench bench(false);
  return bench;
}

void ReportSize(benchmark::State& state, bool fragmented = false) {
  state.counters["MB"] = static_cast<double>(FileSize(Bench(fragmented).Master())) / 1048576.0;
}

void FfmpegOwnStreamCopy(benchmark::State& state, bool fragmented) {
  const std::string output = Bench(fragmented).Base() + "copy.mp4";
  const std::string master = Bench(fragmented).Master();
  for (auto _ : state) {
    if (!Run({"-loglevel", "error", "-y", "-i", master, "-c:v", "copy", "-c:a", "copy", output})) {
      state.SkipWithError("ffmpeg failed");
      break;
    }
  }
  DeleteFile(output);
  ReportSize(state, fragmented);
}

void WholeConversion(benchmark::State& state, bool fragmented) {
  Bench(fragmented);  // the recording is made before the clock runs
  for (auto _ : state) {
    state.PauseTiming();
    const std::string recording = Bench(fragmented).FreshRecording();
    state.ResumeTiming();
    RemuxWorker(std::make_unique<TRemuxJob>(TRemuxJob{recording, "mp4"}));
    if (FileExists(recording)) {
      state.SkipWithError("the recording was not replaced");
      break;
    }
  }
  ReportSize(state, fragmented);
}

void BM_FfmpegOwnStreamCopy(benchmark::State& state) { FfmpegOwnStreamCopy(state, false); }
BENCHMARK(BM_FfmpegOwnStreamCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_WholeConversion(benchmark::State& state) { WholeConversion(state, false); }
BENCHMARK(BM_WholeConversion)->Unit(benchmark::kMillisecond)->UseRealTime();
// ffmpeg's own copy of the restarted fMP4 reads it as one timeline and squashes the second
// piece: the time of a copy of the file, not a faithful conversion.
void BM_FfmpegOwnStreamCopyFragmented(benchmark::State& state) { FfmpegOwnStreamCopy(state, true); }
BENCHMARK(BM_FfmpegOwnStreamCopyFragmented)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_WholeConversionFragmented(benchmark::State& state) { WholeConversion(state, true); }
BENCHMARK(BM_WholeConversionFragmented)->Unit(benchmark::kMillisecond)->UseRealTime();

// The scan of the recording's packet headers, stream tables and audio frame headers that
// comes before ffmpeg.
void BM_ScanRecording(benchmark::State& state) {
  const std::string master = Bench().Master();
  for (auto _ : state) {
    const TRecordingScan scan = ScanRecording(master);
    if (scan.streams.size() != 2 || scan.unfaithful != TUnfaithful::none) {
      state.SkipWithError("the scan did not find the video and the audio");
      break;
    }
  }
  ReportSize(state);
}
BENCHMARK(BM_ScanRecording)->Unit(benchmark::kMillisecond)->UseRealTime();

// The two ways of telling a whole conversion from a cut one.
class TConverted {
 public:
  TConverted() : path_(Bench().Base() + "checked.mp4") {
    if (!Run({"-loglevel", "error", "-y", "-i", Bench().Master(), "-c:v", "copy", "-c:a", "copy",
              path_})) {
      throw std::runtime_error("ffmpeg failed");
    }
  }
  ~TConverted() { DeleteFile(path_); }
  TConverted(const TConverted&) = delete;
  TConverted& operator=(const TConverted&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

void BM_CheckByIndex(benchmark::State& state) {
  const TConverted converted;
  for (auto _ : state) {
    if (!WholeContainerTracks(converted.Path(), "mp4").has_value()) {
      state.SkipWithError("a whole conversion was not taken as whole");
      break;
    }
  }
  ReportSize(state);
}
BENCHMARK(BM_CheckByIndex)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CheckByReadingBack(benchmark::State& state) {
  const TConverted converted;
  for (auto _ : state) {
    if (!Run({"-v", "error", "-i", converted.Path(), "-map", "0", "-c", "copy", "-f", "null",
              "-"})) {
      state.SkipWithError("ffmpeg failed");
      break;
    }
  }
  ReportSize(state);
}
BENCHMARK(BM_CheckByReadingBack)->Unit(benchmark::kMillisecond)->UseRealTime();

// The index check alone on made-up indexes: a hostile one (20,000 media boxes, a million
// chunk offsets, 4.2 MB) and a large one (KESTROLA_BENCH_INDEX_MB megabytes of 64-bit chunk
// offsets, default 64; a 60 fps recording of two days has an index of about 260 MB). Goal:
// time linear in the index and memory the same for any size (see /usr/bin/time -v).
void CheckSyntheticIndex(benchmark::State& state, const TSyntheticMp4& mp4) {
  const std::string path = Bench().Base() + "index.mp4";
  WriteSyntheticMp4(mp4, path);
  for (auto _ : state) {
    if (!WholeContainerTracks(path, "mp4").has_value()) {
      state.SkipWithError("a whole index was not taken as whole");
      break;
    }
  }
  state.counters["MB"] = static_cast<double>(FileSize(path)) / 1048576.0;
  DeleteFile(path);
}

void BM_CheckHostileIndex(benchmark::State& state) {
  CheckSyntheticIndex(state, {.mediaBoxes = 20000, .mediaBytes = 8, .chunkOffsets = 1000000});
}
BENCHMARK(BM_CheckHostileIndex)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CheckLargeIndex(benchmark::State& state) {
  const long megabytes =
      std::strtol(Environment("KESTROLA_BENCH_INDEX_MB", "64").c_str(), nullptr, 10);
  CheckSyntheticIndex(state, {.mediaBoxes = 1,
                              .mediaBytes = 4096,
                              .chunkOffsets = static_cast<std::uint64_t>(megabytes) << 17,
                              .wideOffsets = true});
}
BENCHMARK(BM_CheckLargeIndex)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
