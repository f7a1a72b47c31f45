// The engine is killed with SIGKILL while recordings and remuxes run: no streamlink or
// ffmpeg it started outlives it, and what was recorded stays on disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "catalogue/Functionality.h"
#include "support/EnvOverride.h"
#include "support/ProcessSupport.h"
#include "support/TestSupport.h"
#include "util/Files.h"
#include "util/Processes.h"

namespace {

// Orphans of the killed engine are handed to this process, which reaps them, so that a
// dead one never lingers as a zombie and "gone" means gone.
class ScopedSubreaper {
 public:
  ScopedSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~ScopedSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  ScopedSubreaper(const ScopedSubreaper&) = delete;
  ScopedSubreaper& operator=(const ScopedSubreaper&) = delete;
};

bool Gone(pid_t pid) {
  ::waitpid(pid, nullptr, WNOHANG);
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

std::map<std::string, std::uint64_t> RecordingSizes(const std::string& videos) {
  std::map<std::string, std::uint64_t> sizes;
  for (const std::string& entry : ListDir(videos)) {
    if (entry.size() > 3 && entry.compare(entry.size() - 3, 3, ".ts") == 0) {
      sizes[entry] = FileSize(entry);
    }
  }
  return sizes;
}

TStream Recording(const std::string& name, bool fullDur, const std::string& format,
                  const std::string& time) {
  TStream stream;
  stream.name = name;
  stream.link = "https://example.invalid/" + name;
  stream.format = format;
  stream.fullDur = fullDur;
  stream.time = time;
  return stream;
}

TEST(EngineKillTest, NoChildOutlivesTheEngineAndRecordingsStay) {
  constexpr std::size_t kLong = 3;   // whole-broadcast recordings that keep running
  constexpr std::size_t kShort = 3;  // two-second MP4 recordings, then a remux that hangs
  TempBaseDir base;
  TStreams streams;
  for (std::size_t i = 0; i < kLong; ++i) {
    streams.push_back(Recording("long" + std::to_string(i), true, "ts", " "));
  }
  for (std::size_t i = 0; i < kShort; ++i) {
    streams.push_back(Recording("short" + std::to_string(i), false, "mp4", "00:00:02"));
  }
  WriteAllText(base.Path() + "streams.json", StreamsToText(streams));
  ASSERT_TRUE(CreateDir(base.Path() + "Dependencies"));
  ASSERT_EQ(::symlink(FakeToolPath().c_str(), (base.Path() + "Dependencies/ffmpeg").c_str()), 0);
  const std::string log = base.Path() + "fake.log";
  const EnvOverride logTo(FakeLogVariable, log);
  const EnvOverride ignoreTerm(FakeIgnoreTermVariable, "1");
  const ScopedSubreaper subreaper;

  TChildProcess engine = TChildProcess::Spawn(KESTROLA_ENGINE_HOST, {FakeToolPath()},
                                              TSpawnOptions{.dieWithParent = true});
  const bool busy = WaitFor(
      [&] {
        const auto runs = ReadFakeRuns(log);
        return CountRuns(runs, "streamlink") >= kLong + kShort &&
               CountRuns(runs, "ffmpeg") >= kShort;
      },
      std::chrono::seconds(30));
  const std::vector<TFakeRun> runs = ReadFakeRuns(log);
  ASSERT_TRUE(busy) << "the engine did not start " << kLong + kShort << " recordings and "
                    << kShort << " remuxes; log has " << runs.size() << " runs";
  // The long recordings have written something by now (the fake writes at once).
  const std::string videos = base.Path() + "videos/";
  ASSERT_TRUE(WaitFor([&] { return RecordingSizes(videos).size() >= kLong + kShort; }));
  const auto before = RecordingSizes(videos);

  ASSERT_EQ(::kill(engine.Pid(), SIGKILL), 0);
  const int status = engine.Wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

  for (const TFakeRun& run : runs) {
    const bool gone = WaitFor([&] { return Gone(run.pid); }, std::chrono::seconds(10));
    EXPECT_TRUE(gone) << run.role << " " << run.pid << " outlived the killed engine";
    if (!gone) ::kill(run.pid, SIGKILL);  // ours, started through the engine
  }
  for (const auto& [file, size] : before) {
    EXPECT_TRUE(FileExists(file)) << file << " was lost";
    if (FileExists(file)) {
      EXPECT_GE(FileSize(file), size) << file << " shrank";
    }
    EXPECT_GT(size, 0u) << file;
  }
  std::printf("engine kill: %zu streamlink and %zu ffmpeg runs ended with it, %zu recordings "
              "kept\n",
              CountRuns(runs, "streamlink"), CountRuns(runs, "ffmpeg"), before.size());
}

}  // namespace
