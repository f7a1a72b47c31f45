// Two programs in two base directories whose settings name one videos directory start
// recordings of the same names within one second: each recording gets a file of its own.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "catalogue/Functionality.h"
#include "support/EnvOverride.h"
#include "support/ProcessSupport.h"
#include "support/TestSupport.h"
#include "util/Files.h"
#include "util/Processes.h"

namespace {

constexpr std::size_t StreamsEach = 8;

// A base directory whose catalogue holds the same StreamsEach streams as every other, and
// whose settings name the shared videos directory.
void PrepareBase(const TTempDir& base, const std::string& videos) {
  TStreams streams;
  for (std::size_t i = 0; i < StreamsEach; ++i) {
    TStream stream;
    stream.name = "Show " + std::to_string(i);
    // The fake streamlink runs without creating its file, as the real one does until the
    // stream has opened: the name is taken by nothing on the disk meanwhile.
    stream.link = "https://example.invalid/silent";
    stream.format = "ts";
    stream.fullDur = true;
    stream.time = " ";
    streams.push_back(stream);
  }
  WriteAllText(base.Path() + "streams.json", StreamsToText(streams));
  TSettings settings;
  settings.videosDir = videos;
  WriteAllText(base.Path() + "settings.txt", SettingsToText(settings));
}

TEST(SharedVideosDirTest, RecordingsOfTwoProgramsNeverShareAFile) {
  const std::string faketime = FindLibfaketime();
  if (faketime.empty()) GTEST_SKIP() << "libfaketime (Debian package faketime) is needed";
  const TTempDir shared("kestrola shared ");
  const std::string videos = shared.Path() + "videos/";
  ASSERT_TRUE(CreateDir(videos));
  const TTempDir first("kestrola first ");
  const TTempDir second("kestrola second ");
  PrepareBase(first, videos);
  PrepareBase(second, videos);
  const std::string log = shared.Path() + "fake.log";
  const EnvOverride logTo(FakeLogVariable, log);
  // Both programs' clocks stand at one second, so that every recording of both is named
  // after it, however long each takes to start.
  const EnvOverride preload("LD_PRELOAD", faketime);
  const EnvOverride frozen("FAKETIME", "2024-03-07 09:05:03");
  const EnvOverride monotonic("DONT_FAKE_MONOTONIC", "1");
  const char* asan = std::getenv("ASAN_OPTIONS");
  const EnvOverride asanOrder(
      "ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0");

  std::vector<TChildProcess> engines;
  for (const TTempDir* base : {&first, &second}) {
    const TWorkingDirChange cwd(base->Path());
    engines.push_back(TChildProcess::Spawn(KESTROLA_ENGINE_HOST, {FakeToolPath()},
                                           TSpawnOptions{.dieWithParent = true}));
  }
  const bool started =
      WaitFor([&] { return CountRuns(ReadFakeRuns(log), "streamlink") >= 2 * StreamsEach; },
              std::chrono::seconds(30));
  const std::vector<TFakeRun> runs = ReadFakeRuns(log);
  for (TChildProcess& engine : engines) ::kill(engine.Pid(), SIGTERM);
  for (TChildProcess& engine : engines) {
    EXPECT_TRUE(Exited0(engine.Wait())) << "an engine did not end in order";
  }
  ASSERT_TRUE(started) << CountRuns(runs, "streamlink") << " recordings started";

  std::set<std::string> files;
  for (const TFakeRun& run : runs) {
    if (run.role != "streamlink") continue;
    EXPECT_TRUE(run.Output().starts_with(videos + "Show ")) << run.Output();
    EXPECT_TRUE(run.Output().find("2024-03-07 09-05-03") != std::string::npos) << run.Output();
    files.insert(run.Output());
  }
  EXPECT_EQ(files.size(), 2 * StreamsEach) << "recordings share a file";
  // No file was ever written, and the names were let go at the end.
  EXPECT_TRUE(ListDir(videos).empty());
}

}  // namespace
