// The engine is killed with SIGKILL while recordings and remuxes run: no streamlink or
// ffmpeg it started outlives it, what was recorded stays on disk, and the next start
// finishes those recordings. Ctrl-C (SIGINT to the whole process group) during a
// conversion shuts the engine down in order without cutting the conversion off.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "catalogue/Functionality.h"
#include "engine/Journal.h"
#include "support/EnvOverride.h"
#include "support/ProcessSupport.h"
#include "support/TestMedia.h"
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

// The fake streamlink records a transport stream the program converts: a piece of one frame
// every 200 ms (for links with "/media/"). Each test runs in a process of its own.
void RecordTinyMedia(const TempBaseDir& base) {
  const std::string piece = base.Path() + "piece.ts";
  WriteAllText(piece, TinyTransportStream());
  ::setenv(FakeMediaVariable, piece.c_str(), 1);
}

TStream Recording(const std::string& name, bool fullDur, const std::string& format,
                  const std::string& time) {
  TStream stream;
  stream.name = name;
  stream.link = "https://example.invalid/media/" + name;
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
  RecordTinyMedia(base);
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
  ASSERT_TRUE(busy) << "the engine did not start " << kLong + kShort << " recordings and " << kShort
                    << " remuxes; log has " << runs.size() << " runs";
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
  std::printf(
      "engine kill: %zu streamlink and %zu ffmpeg runs ended with it, %zu recordings "
      "kept\n",
      CountRuns(runs, "streamlink"), CountRuns(runs, "ffmpeg"), before.size());
}

// The process group of a process, read from /proc (0 when it is gone).
pid_t GroupOf(pid_t pid) {
  const pid_t group = ::getpgid(pid);
  return group < 0 ? 0 : group;
}

std::string ContentOf(const std::string& path) { return ReadAllText(path); }

std::vector<std::string> Names(const std::string& directory) {
  std::vector<std::string> names;
  for (const std::string& entry : ListDir(directory)) names.push_back(FileNamePart(entry));
  std::sort(names.begin(), names.end());
  return names;
}

std::string Listing(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += "[" + name + "] ";
  return text;
}

// A base directory whose Dependencies/ffmpeg is the fake tool.
void PrepareEngineBase(const TempBaseDir& base, const TStreams& streams) {
  RecordTinyMedia(base);
  WriteAllText(base.Path() + "streams.json", StreamsToText(streams));
  ASSERT_TRUE(CreateDir(base.Path() + "Dependencies"));
  ASSERT_EQ(::symlink(FakeToolPath().c_str(), (base.Path() + "Dependencies/ffmpeg").c_str()), 0);
}

TEST(EngineSignalTest, CtrlCLetsARunningConversionFinish) {
  TempBaseDir base;
  PrepareEngineBase(base, {Recording("slow", false, "mp4", "00:00:01")});
  const std::string log = base.Path() + "fake.log";
  const EnvOverride logTo(FakeLogVariable, log);
  const EnvOverride convertSlowly("KESTROLA_FAKE_CONVERT_MS", "3000");

  // In a group of its own, as a program started from a terminal is.
  TChildProcess engine =
      TChildProcess::Spawn(KESTROLA_ENGINE_HOST, {FakeToolPath()},
                           TSpawnOptions{.newProcessGroup = true, .dieWithParent = true});
  ASSERT_TRUE(WaitFor([&] { return CountRuns(ReadFakeRuns(log), "ffmpeg") >= 1; },
                      std::chrono::seconds(30)))
      << "no conversion started";
  const TFakeRun ffmpeg = ReadFakeRuns(log).back();
  ASSERT_EQ(ffmpeg.role, "ffmpeg");
  EXPECT_NE(GroupOf(ffmpeg.pid), engine.Pid()) << "ffmpeg is in the program's process group";

  // What the terminal does on Ctrl-C: SIGINT to every process of the foreground group.
  ASSERT_EQ(::kill(-engine.Pid(), SIGINT), 0);
  const int status = engine.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

  EXPECT_EQ(CountRuns(ReadFakeRuns(log), "ffmpeg"), 1u) << "the conversion was cut off";
  const std::string videos = base.Path() + "videos/";
  const std::vector<std::string> files = Names(videos);
  ASSERT_EQ(files.size(), 1u) << Listing(files);
  EXPECT_TRUE(files.front().ends_with(".mp4")) << Listing(files);
  EXPECT_EQ(FakeConversionPayload(videos + files.front()), "converted");
}

TEST(EngineRestartTest, RecordingsOfAKilledRunAreFinishedAtTheNextStart) {
  TempBaseDir base;
  TStreams streams;
  for (const char* format : {"mp4", "mkv", "ts", "silent"}) {
    streams.push_back(Recording(std::string("Show ") + format, true, format, " "));
    streams.back().link = std::string("https://example.invalid/media/") + format;
  }
  streams.back().format = "mp4";
  streams.back().link = "silent://nothing-comes/empty";  // the fake creates the file, never writes
  PrepareEngineBase(base, streams);
  const std::string videos = base.Path() + "videos/";
  ASSERT_TRUE(CreateDir(videos));
  // Not recorded by the program: they must stay exactly as they are.
  const std::string stranger = videos + "Show mp4 2001-01-01 00-00-00.ts";
  WriteAllText(stranger, "someone else's recording");
  WriteAllText(videos + ".keep", "hidden, but not a conversion");
  // What looks like a conversion temporary of the stranger: another program's live work.
  const std::string strangerTemp = videos + ".Show mp4 2001-01-01 00-00-00.qwertyui.tmp.mp4";
  WriteAllText(strangerTemp, "another program's conversion");
  const std::string log = base.Path() + "fake.log";
  const EnvOverride logTo(FakeLogVariable, log);
  const ScopedSubreaper subreaper;

  std::vector<std::string> recorded;
  {
    TChildProcess engine = TChildProcess::Spawn(KESTROLA_ENGINE_HOST, {FakeToolPath()},
                                                TSpawnOptions{.dieWithParent = true});
    ASSERT_TRUE(WaitFor(
        [&] {
          std::size_t growing = 0;
          for (const auto& [file, size] : RecordingSizes(videos)) growing += size > 0 ? 1 : 0;
          return growing >= 4 && RecordingSizes(videos).size() >= 5;  // three, the stranger
        },                                                            // and the silent one
        std::chrono::seconds(30)))
        << Listing(Names(videos));
    ASSERT_EQ(::kill(engine.Pid(), SIGKILL), 0);
    engine.Wait();
    for (const TFakeRun& run : ReadFakeRuns(log)) {
      if (run.role == "streamlink") recorded.push_back(run.Output());
    }
  }
  ASSERT_EQ(recorded.size(), 4u);
  for (const TFakeRun& run : ReadFakeRuns(log)) {
    EXPECT_TRUE(WaitFor([&] { return Gone(run.pid); })) << run.pid << " outlived the engine";
  }

  // A conversion temporary of the killed run, of its mp4 recording.
  std::string staleTemp;
  for (const std::string& recording : recorded) {
    if (FileNamePart(recording).starts_with("Show mp4")) {
      staleTemp = DirectoryPart(recording) + "." + FileNameNoExt(recording) + ".qwertyui.tmp.mp4";
    }
  }
  ASSERT_FALSE(staleTemp.empty());
  WriteAllText(staleTemp, "half a conversion");

  // The streams have gone from the catalogue since; their recordings are still settled.
  WriteAllText(base.Path() + "streams.json", StreamsToText({}));
  const EnvOverride convertSlowly("KESTROLA_FAKE_CONVERT_MS", "1000");
  TChildProcess restarted = TChildProcess::Spawn(KESTROLA_ENGINE_HOST, {FakeToolPath()},
                                                 TSpawnOptions{.dieWithParent = true});
  ASSERT_TRUE(WaitFor([&] { return CountRuns(ReadFakeRuns(log), "ffmpeg") >= 2; },
                      std::chrono::seconds(30)))
      << "the unfinished recordings were not converted";
  // The orderly shutdown waits for those conversions like for any other.
  ASSERT_EQ(::kill(restarted.Pid(), SIGTERM), 0);
  const int status = restarted.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

  const auto runs = ReadFakeRuns(log);
  EXPECT_EQ(CountRuns(runs, "streamlink"), 4u) << "the restart recorded again";
  EXPECT_EQ(CountRuns(runs, "ffmpeg"), 2u);
  const std::vector<std::string> files = Names(videos);
  for (const std::string& recording : recorded) {
    const std::string name = FileNamePart(recording);
    SCOPED_TRACE(name);
    const std::string stem = DirectoryPart(recording) + FileNameNoExt(recording);
    if (name.starts_with("Show mp4") || name.starts_with("Show mkv")) {
      const std::string converted = stem + (name.starts_with("Show mp4") ? ".mp4" : ".mkv");
      EXPECT_EQ(FakeConversionPayload(converted), "converted") << Listing(files);
      EXPECT_FALSE(FileExists(recording)) << Listing(files);
    } else if (name.starts_with("Show ts")) {
      EXPECT_GT(FileSize(recording), 0u);
    } else {
      EXPECT_FALSE(FileExists(recording)) << "the empty recording was kept";
    }
  }
  EXPECT_EQ(ContentOf(stranger), "someone else's recording");
  EXPECT_EQ(ContentOf(videos + ".keep"), "hidden, but not a conversion");
  EXPECT_EQ(ContentOf(strangerTemp), "another program's conversion");
  EXPECT_FALSE(FileExists(staleTemp));
  EXPECT_EQ(files.size(), 6u) << Listing(files);  // mp4, mkv, ts, the stranger, .keep, its temp
  EXPECT_TRUE(Names(base.Path() + "Dependencies/recordings/").empty())
      << "entries are left in the journal";
}

// A base directory of its own whose settings name the shared videos directory, with one
// whole-broadcast stream whose streamlink runs without writing (as an offline-then-live
// stream does at first).
void PrepareSharingBase(const TTempDir& base, const std::string& videos, const std::string& name) {
  TStream stream = Recording(name, true, "mp4", " ");
  stream.link = "https://example.invalid/silent";
  WriteAllText(base.Path() + "streams.json", StreamsToText({stream}));
  TSettings settings;
  settings.videosDir = videos;
  WriteAllText(base.Path() + "settings.txt", SettingsToText(settings));
  ASSERT_TRUE(CreateDir(base.Path() + "Dependencies"));
  ASSERT_EQ(::symlink(FakeToolPath().c_str(), (base.Path() + "Dependencies/ffmpeg").c_str()), 0);
}

// The engine started in the base directory, as a user starts the program there.
TChildProcess StartEngineIn(const TTempDir& base) {
  const TWorkingDirChange cwd(base.Path());
  return TChildProcess::Spawn(KESTROLA_ENGINE_HOST, {FakeToolPath()},
                              TSpawnOptions{.dieWithParent = true});
}

// Whether the engine is up: a thread of it blocks the quit signals, which the main thread
// blocks first thing, and every thread made since (the scheduler's, once start-up is done)
// inherits. From then on a SIGTERM ends it in order.
bool EngineUp(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
  for (const std::string& task : ListDir(tasks)) {
    std::ifstream status(task + "status");  // a directory's entry ends with "/"
    std::string line;
    while (std::getline(status, line)) {
      if (!line.starts_with("SigBlk:")) continue;
      const unsigned long long blocked = std::strtoull(line.c_str() + 7, nullptr, 16);
      if ((blocked >> (SIGTERM - 1) & 1u) != 0) return true;
    }
  }
  return false;
}

// The reservations in the directory whose names hold the text.
std::vector<std::string> ReservationsOf(const std::string& videos, const std::string& name) {
  std::vector<std::string> found;
  for (const std::string& entry : Names(videos)) {
    if (entry.starts_with(".~") && entry.find(name) != std::string::npos) found.push_back(entry);
  }
  return found;
}

struct TGapCase {
  const char* name;
  const char* killAt;  // the file whose exclusive creation the engine dies at
};

void PrintTo(const TGapCase& c, std::ostream* out) { *out << c.name; }

class EngineKilledInTheGap : public testing::TestWithParam<TGapCase> {};

// The engine dies by SIGKILL after it has reserved a recording's name and before the journal
// notes the recording: the next start in its base directory removes that reservation, while
// the live reservation of another program recording into the same videos directory from
// another base directory stays.
TEST_P(EngineKilledInTheGap, TheNextStartRemovesTheReservationAndNoOtherProgramsOne) {
  if (UnderSanitizer()) GTEST_SKIP() << "a sanitizer's own open() comes before the fault point";
  const TGapCase& c = GetParam();
  const TTempDir shared("kestrola shared ");
  const std::string videos = shared.Path() + "videos/";
  ASSERT_TRUE(CreateDir(videos));
  const TTempDir killed("kestrola killed ");
  const TTempDir other("kestrola other ");
  PrepareSharingBase(killed, videos, "Killed show");
  PrepareSharingBase(other, videos, "Other show");
  const EnvOverride logTo(FakeLogVariable, shared.Path() + "fake.log");
  const ScopedSubreaper subreaper;

  TChildProcess others = StartEngineIn(other);
  ASSERT_TRUE(WaitFor([&] { return ReservationsOf(videos, "Other show").size() == 1; },
                      std::chrono::seconds(30)))
      << "the other program reserved nothing: " << Listing(Names(videos));
  const std::vector<std::string> othersReservation = ReservationsOf(videos, "Other show");

  {
    const EnvOverride preload("LD_PRELOAD", KESTROLA_KILL_AT_CREATE);
    const EnvOverride killAt("KESTROLA_KILL_AT", c.killAt);
    TChildProcess engine = StartEngineIn(killed);
    const int status = engine.Wait();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  }
  ASSERT_EQ(ReservationsOf(videos, "Killed show").size(), 1u)
      << "not killed between the reservation and the note: " << Listing(Names(videos));

  // The next start, with nothing left to record: it settles what the killed run left, and is
  // asked to end at once (the signal waits until it is up).
  WriteAllText(killed.Path() + "streams.json", StreamsToText({}));
  TChildProcess restarted = StartEngineIn(killed);
  ASSERT_TRUE(WaitFor([&] { return EngineUp(restarted.Pid()); }));
  ASSERT_EQ(::kill(restarted.Pid(), SIGTERM), 0);
  EXPECT_TRUE(Exited0(restarted.Wait()));

  EXPECT_TRUE(ReservationsOf(videos, "Killed show").empty()) << Listing(Names(videos));
  EXPECT_EQ(ReservationsOf(videos, "Other show"), othersReservation)
      << "the other program's reservation was touched";
  EXPECT_TRUE(Names(killed.Path() + "Dependencies/recordings/").empty())
      << Listing(Names(killed.Path() + "Dependencies/recordings/"));

  ASSERT_EQ(::kill(others.Pid(), SIGTERM), 0);
  EXPECT_TRUE(Exited0(others.Wait()));
  EXPECT_TRUE(ReservationsOf(videos, "Other show").empty()) << Listing(Names(videos));
}

INSTANTIATE_TEST_SUITE_P(
    Points, EngineKilledInTheGap,
    testing::Values(
        // The reservation has just been created, before anything is written into it.
        TGapCase{"RightAfterTheReservation", ".~"},
        // The journal's note of the recording is about to be written.
        TGapCase{"AsTheNoteIsWritten", ".recs.tmp-"}),
    CaseName());

}  // namespace
