// Remux workers: the names, the file replacement around a stand-in ffmpeg, the ring of
// worker handles, and one conversion by the real ffmpeg.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "engine/Containers.h"
#include "engine/FileNames.h"
#include "engine/Journal.h"
#include "engine/Recordings.h"
#include "engine/Remuxer.h"
#include "engine/Scheduler.h"
#include "engine/TransportStreams.h"
#include "support/EnvOverride.h"
#include "support/LiveHls.h"
#include "support/ProcessSupport.h"
#include "support/ProgramState.h"
#include "support/TestMedia.h"
#include "support/TestSupport.h"
#include "util/Files.h"
#include "util/Processes.h"
#include "util/Texts.h"

namespace {

// Entries of the directory whose names start with ".", i.e. leftover temporary files.
StrArray HiddenFiles(const std::string& directory) {
  StrArray hidden;
  for (const std::string& entry : ListDir(directory)) {
    if (FileNamePart(entry).rfind('.', 0) == 0) hidden.push_back(entry);
  }
  return hidden;
}

void RunWorker(const std::string& recording, const std::string& format,
               TRecordingEnd end = TRecordingEnd::byItself) {
  RemuxWorker(std::make_unique<TRemuxJob>(TRemuxJob{recording, format, nullptr, end}));
}

TEST(RemuxNames, OnlyTheFileNameLosesItsExtension) {
  const struct {
    const char* recording;
    const char* format;
    const char* finalName;
    const char* temp;
  } cases[] = {
      {"/data/my.videos/x.ts", "mp4", "/data/my.videos/x.mp4",
       R"(/data/my\.videos/\.x\.[a-z]{8}\.tmp\.mp4)"},
      {"/home/u/app/videos/Late Show 12 Live 2024-03-07 09-05-03.ts", "mp4",
       "/home/u/app/videos/Late Show 12 Live 2024-03-07 09-05-03.mp4",
       R"(/home/u/app/videos/\.Late Show 12 Live 2024-03-07 09-05-03\.[a-z]{8}\.tmp\.mp4)"},
      {"/v/a.b.ts", "mkv", "/v/a.b.mkv", R"(/v/\.a\.b\.[a-z]{8}\.tmp\.mkv)"},
      {"/v.d/noext", "mkv", "/v.d/noext.mkv", R"(/v\.d/\.noext\.[a-z]{8}\.tmp\.mkv)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recording);
    EXPECT_EQ(RemuxFinalName(c.recording, c.format), c.finalName);
    const std::string temp = RemuxTempName(c.recording, c.format);
    EXPECT_TRUE(MatchesWhole(temp, c.temp)) << temp;
  }
}

TEST(RemuxNames, TemporaryNamesOfOneRecordingDiffer) {
  const std::string first = RemuxTempName("/v/a.ts", "mp4");
  const std::string second = RemuxTempName("/v/a.ts", "mp4");
  EXPECT_NE(first, second);
}

// What a worker killed during a conversion of this recording leaves is removed; anything
// else stays, however alike its name: temporaries of other recordings (another program's
// live conversion among them), of other formats, and whatever lies in any other directory.
TEST(RemuxTemporaries, OnlyTheRecordingsOwnTemporariesGo) {
  const TempBaseDir base;
  const std::string videos = base.Path() + "videos/";
  const std::string other = base.Path() + "other/";
  ASSERT_TRUE(CreateDir(videos));
  ASSERT_TRUE(CreateDir(other));
  const std::string recording = videos + "Show 2024-03-07 09-05-03.ts";
  const struct {
    const char* name;
    bool removed;
  } cases[] = {
      {".Show 2024-03-07 09-05-03.qwertyui.tmp.mp4", true},
      {".Show 2024-03-07 09-05-03.abcdefgh.tmp.mp4", true},
      {".Show 2024-03-07 09-05-03.abcdefgh.tmp.mkv", false},  // another format
      {".Show 2024-03-07 09-05-03.abcdefgh.tmp.zip", false},  // not one we convert to
      {".Show 2024-03-07 09-05-04.abcdefgh.tmp.mp4", false},  // another recording
      {".Show 2024-03-07 09-05-03.abcdefg.tmp.mp4", false},   // seven letters
      {".Show 2024-03-07 09-05-03.ABCDEFGH.tmp.mp4", false},  // not lower-case
      {"Show 2024-03-07 09-05-03.abcdefgh.tmp.mp4", false},   // not hidden
      {".Show 2024-03-07 09-05-03.abcdefgh.tmp.mp4.part", false},
      {"Show 2024-03-07 09-05-03.ts", false},
  };
  for (const auto& c : cases) {
    WriteAllText(videos + c.name, "x");
    WriteAllText(other + c.name, "x");
  }
  const std::string linkName = videos + ".Show 2024-03-07 09-05-03.linklink.tmp.mp4";
  ASSERT_EQ(symlink((other + "Show 2024-03-07 09-05-03.ts").c_str(), linkName.c_str()), 0);
  const std::string dirName = videos + ".Show 2024-03-07 09-05-03.dirdirdi.tmp.mp4";
  ASSERT_TRUE(CreateDir(dirName));

  RemoveRemuxTemporaries(recording, "mp4", ListDir(videos));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FileExists(videos + c.name), !c.removed);
    EXPECT_TRUE(FileExists(other + c.name));
  }
  EXPECT_TRUE(FileExists(linkName)) << "a link is not a worker's file";
  EXPECT_TRUE(DirExists(dirName));
}

// A base directory (with a space, as paths must never be split) holding the fake tool as
// Dependencies/ffmpeg and a videos directory with one recording.
class RemuxWorkerTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CreateDir(base.Path() + "Dependencies"));
    ASSERT_TRUE(CreateDir(videos));
    InstallFakeTool(base.Path() + "Dependencies/ffmpeg");
    WriteAllText(recording, recorded);
  }

  // What the fake ffmpeg does (see tests/support/fake_tool.c).
  void SetMode(const std::string& mode) { mode_.emplace(FakeFfmpegVariable, mode); }
  // The arguments of every ffmpeg run, in order.
  std::vector<StrArray> Runs() const {
    std::vector<StrArray> runs;
    for (const TFakeRun& run : ReadFakeRuns(log)) runs.push_back(run.arguments);
    return runs;
  }

  TempBaseDir base{true};
  TFreshProgramState fresh;
  const std::string log = base.Path() + "fake.log";
  const EnvOverride logTo{FakeLogVariable, log};
  std::optional<EnvOverride> mode_{std::in_place, FakeFfmpegVariable, "ok"};
  const std::string videos = base.Path() + "my.videos/";
  const std::string recording = videos + "Show 2024-03-07 09-05-03.ts";
  const std::string finalFile = videos + "Show 2024-03-07 09-05-03.mp4";
  // A transport stream of one video frame on TestMediaFirstPid, which the fake converts.
  const std::string recorded = TinyTransportStream();
};

// Each stream the scan finds is mapped by its PID, with a probe window from its first packet.
TEST_F(RemuxWorkerTest, RunsFfmpegWithExactlyTheStreamCopyArguments) {
  RunWorker(recording, "mp4");
  ASSERT_EQ(Runs().size(), 1u);
  const StrArray args = Runs()[0];
  ASSERT_EQ(args.size(), 16u);
  const StrArray fixed(args.begin(), args.end() - 1);
  EXPECT_EQ(fixed, (StrArray{"-loglevel", "error", "-y", "-analyzeduration", "86400000000",
                             "-probesize", "5000376", "-i", recording, "-map", "0:i:256", "-c:v",
                             "copy", "-c:a", "copy"}));
  const std::string& temp = args.back();
  ASSERT_TRUE(temp.starts_with(videos)) << temp;
  EXPECT_TRUE(
      MatchesWhole(temp.substr(videos.size()), R"(\.Show 2024-03-07 09-05-03\.[a-z]{8}\.tmp\.mp4)"))
      << temp;
}

struct TOutcome {
  const char* mode;
  bool existingFinal;
  bool converted;  // the final file holds the conversion and the recording is gone
};

TEST_F(RemuxWorkerTest, ReplacesTheRecordingOnlyAfterAGoodConversion) {
  const TOutcome cases[] = {
      {"ok", false, true},       {"ok", true, true},       {"fail", false, false},
      {"fail", true, false},     {"signal", false, false}, {"empty", false, false},
      {"nothing", false, false},
  };
  for (const TOutcome& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.existingFinal ? " with an existing final file" : ""));
    SetMode(c.mode);
    WriteAllText(recording, recorded);
    DeleteFile(finalFile);
    if (c.existingFinal) WriteAllText(finalFile, "older");

    RunWorker(recording, "mp4");

    EXPECT_TRUE(HiddenFiles(videos).empty());
    if (c.converted) {
      EXPECT_EQ(FakeConversionPayload(finalFile), "converted");
      EXPECT_FALSE(FileExists(recording));
    } else {
      EXPECT_EQ(ReadAllText(recording), recorded);
      EXPECT_EQ(FileExists(finalFile), c.existingFinal);
      if (c.existingFinal) {
        EXPECT_EQ(ReadAllText(finalFile), "older");
      }
    }
  }
}

// A recording stopped inside a segment fails the plain stream copy; the worker tries once
// more, dropping damaged packets, with the same output; a conversion that fails that way
// too is not tried a third time.
TEST_F(RemuxWorkerTest, AFailedConversionIsTriedOnceMoreDroppingDamagedPackets) {
  SetMode("tailcut");
  RunWorker(recording, "mp4");
  const std::vector<StrArray> runs = Runs();
  ASSERT_EQ(runs.size(), 2u) << "two runs of ffmpeg were expected";
  ASSERT_EQ(runs[0].size(), 16u);
  const std::string temp = runs[0][15];
  const StrArray rest = {
      "-analyzeduration", "86400000000", "-probesize", "5000376", "-i",   recording, "-map",
      "0:i:256",          "-c:v",        "copy",       "-c:a",    "copy", temp};
  StrArray first = {"-loglevel", "error", "-y"};
  first.insert(first.end(), rest.begin(), rest.end());
  StrArray second = {"-loglevel", "error", "-y", "-fflags", "+discardcorrupt"};
  second.insert(second.end(), rest.begin(), rest.end());
  EXPECT_EQ(runs[0], first);
  EXPECT_EQ(runs[1], second);
  EXPECT_EQ(FakeConversionPayload(finalFile), "converted");
  EXPECT_FALSE(FileExists(recording));
  EXPECT_TRUE(HiddenFiles(videos).empty());

  DeleteFile(log);
  SetMode("fail");
  WriteAllText(recording, recorded);
  RunWorker(recording, "mp4");
  EXPECT_EQ(Runs().size(), 2u) << "a failing ffmpeg runs exactly twice";
  EXPECT_EQ(ReadAllText(recording), recorded);
  EXPECT_EQ(FakeConversionPayload(finalFile), "converted") << "the earlier conversion was touched";
  EXPECT_TRUE(HiddenFiles(videos).empty());
}

TEST_F(RemuxWorkerTest, MissingFfmpegKeepsTheRecording) {
  ASSERT_TRUE(DeleteFile(base.Path() + "Dependencies/ffmpeg"));
  RunWorker(recording, "mkv");
  EXPECT_EQ(ReadAllText(recording), recorded);
  EXPECT_FALSE(FileExists(videos + "Show 2024-03-07 09-05-03.mkv"));
  EXPECT_TRUE(HiddenFiles(videos).empty());
}

TEST_F(RemuxWorkerTest, EmptyOrMissingRecordingStartsNoProcess) {
  WriteAllText(recording, "");
  RunWorker(recording, "mp4");
  RunWorker(videos + "absent.ts", "mp4");
  EXPECT_FALSE(FileExists(log));
  EXPECT_TRUE(FileExists(recording)) << "an empty recording is not the worker's to delete";
}

TEST_F(RemuxWorkerTest, WaitForRemuxesWaitsForASlowWorker) {
  SetMode("slow");
  QueueRemux(recording, "mp4");
  WaitForRemuxes();
  EXPECT_EQ(FakeConversionPayload(finalFile), "converted");
  EXPECT_FALSE(FileExists(recording));
  EXPECT_TRUE(HiddenFiles(videos).empty());
}

// The 1001st handle pushes an old, still joinable one out of the ring: that must neither
// end the program nor keep the last worker from being waited for.
TEST_F(RemuxWorkerTest, MoreWorkersThanSlots) {
  SetMode("slow");
  for (int i = 0; i < 1000; ++i) QueueRemux(videos + "absent " + std::to_string(i) + ".ts", "mp4");
  QueueRemux(recording, "mp4");
  WaitForRemuxes();
  EXPECT_EQ(FakeConversionPayload(finalFile), "converted");
  EXPECT_FALSE(FileExists(recording));
  ASSERT_EQ(Runs().size(), 1u) << "only the real recording reached ffmpeg";
  EXPECT_EQ(Runs()[0].size(), 16u);
}

// A worker still converting when its handle is pushed out of the ring by newer ones is
// waited for all the same: shutdown waits for every conversion that still runs.
TEST_F(RemuxWorkerTest, AWorkerPushedOutOfTheRingIsStillWaitedFor) {
  SetMode("slow");
  QueueRemux(recording, "mp4");
  for (int i = 0; i < 1000; ++i) QueueRemux(videos + "absent " + std::to_string(i) + ".ts", "mp4");
  WaitForRemuxes();
  EXPECT_EQ(UnfinishedRemuxes(), 0);
  EXPECT_EQ(FakeConversionPayload(finalFile), "converted");
  EXPECT_FALSE(FileExists(recording));
}

// A finished worker leaves nothing behind, its thread's stack included: one conversion after
// another, far more of them than there is room for stacks, all convert.
TEST_F(RemuxWorkerTest, ManyConversionsFitALowAddressSpaceLimit) {
  constexpr int conversions = 150;
  rlimit stack{};
  ASSERT_EQ(::getrlimit(RLIMIT_STACK, &stack), 0);
  const long stackKb =
      stack.rlim_cur == RLIM_INFINITY ? 8192 : static_cast<long>(stack.rlim_cur / 1024);
  const std::string report = RunInChild([&] {
    // Room for a few dozen stacks and the conversions' own needs.
    const std::string refused = LimitAddressSpace(24 * stackKb + 256 * 1024);
    if (!refused.empty()) return "skip: " + refused;
    int converted = 0;
    for (int i = 0; i < conversions; ++i) {
      const std::string file = videos + "Many " + std::to_string(i) + ".ts";
      WriteAllText(file, recorded);
      QueueRemux(file, "mp4");
      if (!WaitFor([] { return UnfinishedRemuxes() == 0; })) {
        return "conversion " + std::to_string(i) + " never ended, " + std::to_string(converted) +
               " converted";
      }
      if (!FileExists(file) && FakeConversionPayload(RemuxFinalName(file, "mp4")) == "converted") {
        ++converted;
      }
    }
    WaitForRemuxes();
    return "converted " + std::to_string(converted);
  });
  if (report.starts_with("skip: ")) GTEST_SKIP() << report.substr(6);
  EXPECT_EQ(report, "converted " + std::to_string(conversions));
}

// Up to `most` threads that do nothing but hold their stacks until the object goes; as many
// as can be had.
class THeldThreads {
 public:
  explicit THeldThreads(std::size_t most) {
    const std::shared_future<void> go = release_.get_future().share();
    try {
      while (held_.size() < most) held_.emplace_back([go] { go.wait(); });
    } catch (const std::system_error&) {
      // no room for another
    }
  }
  ~THeldThreads() {
    release_.set_value();
    for (std::thread& thread : held_) thread.join();
  }
  THeldThreads(const THeldThreads&) = delete;
  THeldThreads& operator=(const THeldThreads&) = delete;
  int Count() const { return static_cast<int>(held_.size()); }

 private:
  std::promise<void> release_;
  std::vector<std::thread> held_;
};

// How many threads with the default stack can be made now.
int ThreadsThatFit() { return THeldThreads(1000).Count(); }

long DefaultStackKb() {
  pthread_attr_t attributes;
  std::size_t bytes = 8u << 20;
  if (::pthread_getattr_default_np(&attributes) == 0) {
    ::pthread_attr_getstacksize(&attributes, &bytes);
    ::pthread_attr_destroy(&attributes);
  }
  return static_cast<long>(bytes / 1024);
}

struct TNoThreadCase {
  const char* name;
  int conversions;
  int stacks;         // room the address-space limit leaves, in default thread stacks
  bool roomLater;     // the room comes back once all are queued, and the scheduler runs
  bool waitShutdown;  // waited for as the program's end waits (WaitForRemuxes)
};

void PrintTo(const TNoThreadCase& c, std::ostream* out) { *out << c.name; }

class RemuxWithoutThreads : public RemuxWorkerTest,
                            public testing::WithParamInterface<TNoThreadCase> {};

// Recordings that end together, as a pass ends a burst of them, while the process may not
// make a thread for each conversion (a desktop's ulimit -v): a conversion that finds no thread
// waits for one and is never dropped. Every recording is converted, and its reservation and
// its note go with it.
TEST_P(RemuxWithoutThreads, EveryConversionRunsAndLetsItsNameGo) {
  const TNoThreadCase& c = GetParam();
  mode_.reset();
  const EnvOverride convertTime("KESTROLA_FAKE_CONVERT_MS", "100");
  const long stackKb = DefaultStackKb();
  const std::string report = RunInChild([&] {
    StrArray files;
    for (int i = 0; i < c.conversions; ++i) {
      const std::string file = videos + "Burst " + std::to_string(i) + " 2024-03-07 09-05-03.ts";
      JournalRecordings({{file, "mp4"}});
      WriteAllText(RecordingReservation(file), "");
      WriteAllText(file, recorded);
      files.push_back(file);
    }
    if (c.roomLater) StartScheduler();
    // The thread that starts every child that dies with the program exists before any limit,
    // as it does in the program from its first command on.
    if (TChildProcess::Spawn("/bin/true", {}, TSpawnOptions{.dieWithParent = true}).Wait() != 0) {
      return std::string("skip=no /bin/true");
    }
    // Stacks of ended threads that the C library keeps for new ones (40 MB at most) are taken
    // first, so that the limit alone decides how many threads fit.
    const THeldThreads cachedStacks(8);
    // Less than a stack beyond the room asked for: what the conversions need besides.
    const std::string refused = LimitAddressSpace(c.stacks * stackKb + stackKb / 2);
    if (!refused.empty()) return "skip=" + refused;
    const int fit = ThreadsThatFit();
    for (const std::string& file : files)
      SettleRecording(file, "mp4", TEmptyFile::Delete, TRecordingEnd::byItself);
    if (c.roomLater) LiftAddressSpaceLimit();
    bool ended = true;
    if (c.waitShutdown) {
      WaitForRemuxes();
    } else {
      ended = WaitFor([] { return UnfinishedRemuxes() == 0; }, std::chrono::seconds(30));
    }
    if (c.roomLater) StopScheduler();
    WaitForRemuxes();
    int converted = 0;
    for (const std::string& file : files) {
      if (!FileExists(file) && FakeConversionPayload(RemuxFinalName(file, "mp4")) == "converted") {
        ++converted;
      }
    }
    return "fit=" + std::to_string(fit) + "\nended=" + (ended ? "yes" : "no") +
           "\nconverted=" + std::to_string(converted) +
           "\nhidden=" + std::to_string(HiddenFiles(videos).size()) +
           "\nnotes=" + std::to_string(ListDir(JournalDir()).size());
  });
  std::map<std::string, std::string> found = ParseReport(report);
  if (found.contains("skip")) GTEST_SKIP() << found["skip"];
  ASSERT_TRUE(found.contains("fit")) << report;
  const int fit = std::stoi(found["fit"]);
  if (c.stacks == 0) {
    EXPECT_EQ(fit, 0) << "the limit left room for a thread";
  } else {
    EXPECT_GT(fit, 0) << "the limit left no room for a thread";
    EXPECT_LT(fit, c.conversions) << "the limit left room for every conversion at once";
  }
  EXPECT_EQ(found["ended"], "yes") << "conversions were still waiting";
  EXPECT_EQ(found["converted"], std::to_string(c.conversions));
  EXPECT_EQ(found["hidden"], "0") << "reservations or temporaries were left";
  EXPECT_EQ(found["notes"], "0") << "notes were left in the journal";
}

INSTANTIATE_TEST_SUITE_P(
    Limits, RemuxWithoutThreads,
    testing::Values(
        // The ones that find no thread start as the running ones end.
        TNoThreadCase{"RoomForAFewWorkers", 40, 3, false, false},
        // Not one thread: the program's end runs them itself.
        TNoThreadCase{"NoRoomUntilTheEnd", 8, 0, false, true},
        // Not one thread, and no worker to end: a timer tries again once there is room.
        TNoThreadCase{"NoRoomUntilMemoryComesBack", 8, 0, true, false}),
    CaseName());

// One conversion by the real ffmpeg: a two-second transport stream with video and audio.
TEST(RemuxWithFfmpeg, ProducesAPlayableMp4) {
  if (!FileExists("/usr/bin/ffmpeg") || !FileExists("/usr/bin/ffprobe")) {
    GTEST_SKIP() << "/usr/bin/ffmpeg and /usr/bin/ffprobe are needed";
  }
  const TempBaseDir base;
  ASSERT_TRUE(CreateDir(base.Path() + "Dependencies"));
  ASSERT_EQ(symlink("/usr/bin/ffmpeg", (base.Path() + "Dependencies/ffmpeg").c_str()), 0);
  const std::string recording = base.Path() + "clip.ts";
  ASSERT_NO_THROW(MakeTestMedia({.seconds = 2}, recording));

  RunWorker(recording, "mp4");

  const std::string finalFile = base.Path() + "clip.mp4";
  ASSERT_TRUE(FileExists(finalFile));
  EXPECT_FALSE(FileExists(recording));
  EXPECT_TRUE(HiddenFiles(base.Path()).empty());
  const std::string streams = RunAndCapture(
      "/usr/bin/ffprobe -v error -show_entries stream=codec_type -of default=nw=1:nk=1 " +
      finalFile);
  EXPECT_EQ(Split(streams, "\n"), (StrArray{"video", "audio"}));
}

bool HasRealFfmpeg() { return FileExists("/usr/bin/ffmpeg") && FileExists("/usr/bin/ffprobe"); }

// A conversion of the real ffmpeg is whole; cut anywhere, as a full disk cuts it, it is not.
TEST(WholeContainer, OnlyTheWholeConversionCounts) {
  if (!HasRealFfmpeg()) GTEST_SKIP() << "/usr/bin/ffmpeg is needed";
  const TempBaseDir base;
  const std::string recording = base.Path() + "clip.ts";
  MakeTestMedia({.seconds = 3}, recording);
  for (const std::string format : {"mp4", "mkv"}) {
    SCOPED_TRACE(format);
    const std::string whole = base.Path() + "whole." + format;
    ASSERT_EQ(TChildProcess::Spawn("/usr/bin/ffmpeg", {"-loglevel", "error", "-i", recording,
                                                       "-c:v", "copy", "-c:a", "copy", whole})
                  .Wait(),
              0);
    EXPECT_TRUE(WholeContainerTracks(whole, format).has_value());
    EXPECT_FALSE(WholeContainerTracks(whole, format == "mp4" ? "mkv" : "mp4").has_value());
    EXPECT_FALSE(WholeContainerTracks(whole, "ts").has_value());
    const std::string bytes = ReadAllText(whole);
    std::vector<std::size_t> cuts = {0, 1, 8, 40, bytes.size() - 1, bytes.size() - 8};
    for (std::size_t i = 1; i < 32; ++i) cuts.push_back(bytes.size() * i / 32);
    const std::string cut = base.Path() + "cut." + format;
    for (const std::size_t length : cuts) {
      WriteAllText(cut, bytes.substr(0, length));
      EXPECT_FALSE(WholeContainerTracks(cut, format).has_value())
          << "cut at " << length << " of " << bytes.size();
    }
    // Bytes after the end are no part of a whole file either.
    WriteAllText(cut, bytes + "tail");
    EXPECT_FALSE(WholeContainerTracks(cut, format).has_value());
  }
  EXPECT_FALSE(WholeContainerTracks(base.Path() + "absent.mp4", "mp4").has_value());
}

bool RunsCleanly(const std::string& executable, const StrArray& arguments) {
  TChildProcess child = TChildProcess::Spawn(executable, arguments);
  return child.Wait() == 0;
}

// The stream copy the worker tries first, run directly: answers whether it succeeds.
bool PlainCopySucceeds(const std::string& recording, const std::string& output) {
  return RunsCleanly("/usr/bin/ffmpeg", {"-loglevel", "quiet", "-y", "-i", recording, "-c:v",
                                         "copy", "-c:a", "copy", output});
}

// Offsets of the 188-byte transport packets of one PID, in file order.
std::vector<std::size_t> PacketsOfPid(const std::string& bytes, unsigned pid) {
  std::vector<std::size_t> offsets;
  for (std::size_t at = 0; at + 188 <= bytes.size(); at += 188) {
    const auto b1 = static_cast<unsigned char>(bytes[at + 1]);
    const auto b2 = static_cast<unsigned char>(bytes[at + 2]);
    if (bytes[at] == 0x47 && (((b1 & 0x1fu) << 8) | b2) == pid) offsets.push_back(at);
  }
  return offsets;
}

struct TCutCase {
  const char* format;
};

void PrintTo(const TCutCase& c, std::ostream* out) { *out << c.format; }

class RemuxCutRecording : public testing::TestWithParam<TCutCase> {};

// A recording made the way the live fixture encodes (H.264 and AAC in a transport stream)
// and cut where streamlink may be stopped: inside an audio packet of its last second, at
// the first such place (from the end) where ffmpeg's plain stream copy fails. The worker
// still converts it, with its whole length.
TEST_P(RemuxCutRecording, ConvertsWithItsWholeLength) {
  if (!HasRealFfmpeg()) GTEST_SKIP() << "/usr/bin/ffmpeg and /usr/bin/ffprobe are needed";
  const std::string format = GetParam().format;
  const TempBaseDir base;
  ASSERT_TRUE(CreateDir(base.Path() + "Dependencies"));
  ASSERT_EQ(symlink("/usr/bin/ffmpeg", (base.Path() + "Dependencies/ffmpeg").c_str()), 0);
  const std::string whole = base.Path() + "whole.ts";
  ASSERT_NO_THROW(MakeTestMedia({.seconds = 4}, whole));
  const std::string bytes = ReadAllText(whole);
  const std::string audioPid = RunAndCapture(
      "/usr/bin/ffprobe -v error -select_streams a -show_entries stream=id -of "
      "default=nw=1:nk=1 " +
      whole);
  const std::vector<std::size_t> audio =
      PacketsOfPid(bytes, static_cast<unsigned>(std::strtoul(audioPid.c_str(), nullptr, 0)));
  ASSERT_FALSE(audio.empty()) << "no audio packets of PID " << audioPid;

  const std::string recording = base.Path() + "cut.ts";
  const std::size_t lastSecond = bytes.size() - bytes.size() / 4;
  std::size_t cut = 0;
  int tries = 0;
  for (auto packet = audio.rbegin(); packet != audio.rend() && *packet >= lastSecond; ++packet) {
    ++tries;
    WriteAllText(recording, bytes.substr(0, *packet + 94));
    if (!PlainCopySucceeds(recording, base.Path() + "plain." + format)) {
      cut = *packet + 94;
      break;
    }
  }
  ASSERT_NE(cut, 0u) << "no cut in the last second makes the plain copy fail (" << tries
                     << " tried)";
  std::printf("cut at byte %zu of %zu after %d tries\n", cut, bytes.size(), tries);
  DeleteFile(base.Path() + "plain." + format);
  DeleteFile(whole);
  const double recorded = ProbeMedia(recording).durationSeconds;
  ASSERT_GT(recorded, 3.0);

  RunWorker(recording, format);

  const std::string finalFile = base.Path() + "cut." + format;
  ASSERT_TRUE(FileExists(finalFile)) << "the recording stayed a .ts";
  EXPECT_FALSE(FileExists(recording));
  EXPECT_TRUE(HiddenFiles(base.Path()).empty());
  const TMediaInfo info = ProbeMedia(finalFile);
  EXPECT_EQ(info.streamKinds, (std::vector<std::string>{"video", "audio"}));
  EXPECT_NEAR(info.durationSeconds, recorded, 0.1);
}

INSTANTIATE_TEST_SUITE_P(Formats, RemuxCutRecording,
                         testing::Values(TCutCase{"mp4"}, TCutCase{"mkv"}),
                         [](const auto& param) { return std::string(param.param.format); });

// A base directory whose Dependencies/ffmpeg is the real one, or the fake tool that hands
// over to it (see tests/support/fake_tool.c).
void InstallFfmpeg(const TempBaseDir& base, bool fake) {
  ASSERT_TRUE(CreateDir(base.Path() + "Dependencies"));
  const std::string ffmpeg = base.Path() + "Dependencies/ffmpeg";
  if (fake) {
    InstallFakeTool(ffmpeg);
  } else {
    ASSERT_EQ(symlink("/usr/bin/ffmpeg", ffmpeg.c_str()), 0);
  }
}

// The video and three audio tracks of a recording reach the conversion, languages and all;
// a declared track that never carries a packet neither blocks it nor is asked of it.
TEST(RemuxStreams, EveryTrackWithDataIsKept) {
  if (!HasRealFfmpeg()) GTEST_SKIP() << "/usr/bin/ffmpeg and /usr/bin/ffprobe are needed";
  const TempBaseDir base;
  InstallFfmpeg(base, false);
  const std::string master = base.Path() + "master.ts";
  MakeTestMedia({.seconds = 2, .audioLanguages = {"eng", "deu", "fra"}}, master);
  const struct {
    const char* format;
    unsigned silentPid;  // its packets all removed; 0: none
    std::vector<std::string> kinds;
    std::vector<std::string> languages;
  } cases[] = {
      {"mp4", 0, {"video", "audio", "audio", "audio"}, {"eng", "deu", "fra"}},
      {"mkv", 0, {"video", "audio", "audio", "audio"}, {"eng", "deu", "fra"}},
      {"mp4", TestMediaFirstPid + 2, {"video", "audio", "audio"}, {"eng", "fra"}},
      {"mkv", TestMediaFirstPid + 2, {"video", "audio", "audio"}, {"eng", "fra"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + (c.silentPid != 0 ? " with a silent track" : ""));
    const std::string recording = base.Path() + "Show.ts";
    ASSERT_TRUE(CopiedWhole(master, recording));
    if (c.silentPid != 0) {
      ASSERT_GT(DropTransportPackets(recording, c.silentPid, 1.0), 0u);
    }

    RunWorker(recording, c.format);

    const std::string finalFile = base.Path() + "Show." + c.format;
    ASSERT_TRUE(FileExists(finalFile)) << "the recording stayed a .ts";
    EXPECT_FALSE(FileExists(recording));
    const TMediaInfo info = ProbeMedia(finalFile);
    EXPECT_EQ(info.streamKinds, c.kinds);
    EXPECT_EQ(info.languages, c.languages);
    const std::optional<TContainerTracks> tracks = WholeContainerTracks(finalFile, c.format);
    ASSERT_TRUE(tracks.has_value());
    EXPECT_EQ(tracks->video, 1);
    EXPECT_EQ(tracks->audio, static_cast<int>(c.languages.size()));
    // AAC: the MPEG-4 audio object type, or Matroska's id.
    EXPECT_EQ(tracks->audioCodecs,
              StrArray(c.languages.size(), c.format == std::string("mp4") ? "mp4a.40" : "A_AAC"));
    DeleteFile(finalFile);
  }
}

// An ffmpeg that keeps one audio track of three, or writes the audio in another codec than
// the recording's, exit code 0 and a whole file notwithstanding, does not cost the recording
// what it lost.
TEST(RemuxStreams, AConversionThatLosesATrackKeepsTheRecording) {
  if (!HasRealFfmpeg()) GTEST_SKIP() << "/usr/bin/ffmpeg and /usr/bin/ffprobe are needed";
  const TempBaseDir base;
  InstallFfmpeg(base, true);
  const std::string master = base.Path() + "master.ts";
  MakeTestMedia({.seconds = 2, .audioLanguages = {"eng", "deu", "fra"}}, master);
  const std::string recorded = ReadAllText(master);
  const std::string recording = base.Path() + "Show.ts";
  for (const char* fault : {"onepick", "recode"}) {
    const EnvOverride mode(FakeFfmpegVariable, fault);
    for (const std::string format : {"mp4", "mkv"}) {
      SCOPED_TRACE(std::string(fault) + " to " + format);
      ASSERT_TRUE(CopiedWhole(master, recording));
      RunWorker(recording, format);
      EXPECT_TRUE(FileExists(recording) && ReadAllText(recording) == recorded)
          << "the recording went or changed";
      EXPECT_FALSE(FileExists(base.Path() + "Show." + format));
      EXPECT_TRUE(HiddenFiles(base.Path()).empty());
      DeleteFile(base.Path() + "Show." + format);
    }
  }
}

// The recording stayed as it was and no converted file took its place.
void ExpectKept(const std::string& recording, const std::string& recorded,
                const std::string& finalFile) {
  EXPECT_FALSE(FileExists(finalFile))
      << "converted: " << testing::PrintToString(ProbeMedia(finalFile).codecs) << ", lasting "
      << ProbeMedia(finalFile).durationSeconds << " s";
  EXPECT_TRUE(FileExists(recording) && ReadAllText(recording) == recorded)
      << "the recording went or changed";
}

// How the pieces of a case are joined into a recording.
enum class TJoin {
  transportStream,  // transport streams, byte for byte
  packedAudio,      // packed audio segments, each behind its ID3 tag
  overlapped,       // two transport streams, the second begun in the first's last fifth
};

// A recording of some codec, or spliced from pieces, converted by the real ffmpeg to each
// format: either the conversion holds its video and its audio in the recorded codec, plays
// through without an error for as long as the pieces run, or the recording stays untouched.
// Pieces run two seconds; a later piece's timestamps run on from the one before unless the
// splice restarts them.
struct TFaithfulCase {
  const char* name;
  std::vector<TTestMedia> pieces;
  // The audio codec ffprobe names in the conversion; nullptr: the .ts stays.
  const char* mp4;
  const char* mkv;
  // What the scan finds that no conversion could follow.
  TUnfaithful found = TUnfaithful::none;
  TJoin join = TJoin::transportStream;
  // The audio's PES packets moved this many bytes off the starts of its frames, or from there
  // to bytes that look like an MPEG audio header.
  std::size_t misalign = 0;
  bool atLookalike = false;
};

TTestMedia Piece(TTestMedia media) {
  media.seconds = 2;
  return media;
}

TTestMedia LaterPiece(TTestMedia media, int startSecond = 2) {
  media.seconds = 2;
  media.startSecond = startSecond;
  return media;
}

// An ad of four seconds on PIDs of its own.
TTestMedia Ad(int startSecond) {
  return {.seconds = 4, .size = "320x240", .firstPid = 0x200, .startSecond = startSecond};
}

// A packed audio segment of the tone alone.
TTestMedia Segment(const char* format, const char* codec, int rate, int channels, int startSecond) {
  return {.seconds = 2,
          .format = format,
          .audioCodec = codec,
          .sampleRate = rate,
          .channels = channels,
          .startSecond = startSecond,
          .video = false};
}

TEST(RemuxFaithful, EveryStreamIsCarriedWholeOrTheRecordingStays) {
  if (!HasRealFfmpeg()) GTEST_SKIP() << "/usr/bin/ffmpeg and /usr/bin/ffprobe are needed";
  const TempBaseDir base;
  InstallFfmpeg(base, false);
  const TTestMedia stereo48 = {.sampleRate = 48000, .channels = 2};
  const TTestMedia mono44 = {.sampleRate = 44100, .channels = 1};
  const auto withCodec = [](TTestMedia media, const char* codec) {
    media.audioCodec = codec;
    return media;
  };
  const TFaithfulCase cases[] = {
      {"AAC", {Piece({})}, "aac", "aac"},
      // An MP4 names MPEG-1 audio of any layer "mp3".
      {"MP2", {Piece({.audioCodec = "mp2"})}, "mp3", "mp2"},
      {"AC-3 as 0x81", {Piece({.audioCodec = "ac3"})}, "ac3", "ac3"},
      {"Opus", {Piece({.audioCodec = "libopus"})}, "opus", "opus"},
      {"E-AC-3 as 0x87", {Piece({.audioCodec = "eac3"})}, "eac3", "eac3"},
      {"E-AC-3 in the DVB form",
       {Piece({.audioCodec = "eac3", .mpegtsFlags = "system_b"})},
       "eac3",
       "eac3"},
      {"AC-3 in the DVB form",
       {Piece({.audioCodec = "ac3", .mpegtsFlags = "system_b"})},
       "ac3",
       "ac3"},
      {"DTS as 0x82", {Piece({.audioCodec = "dca"})}, "dts", "dts"},
      // An MP4 cannot hold LATM or TrueHD by stream copy.
      {"AAC in LATM", {Piece({.mpegtsFlags = "latm"})}, nullptr, "aac_latm"},
      {"TrueHD", {Piece({.audioCodec = "truehd"})}, nullptr, "truehd"},
      // Private data without a descriptor that names it: ffmpeg reads it as data.
      {"FLAC as unnamed private data",
       {Piece({.audioCodec = "flac"})},
       nullptr,
       nullptr,
       TUnfaithful::unknownStream},
      {"SMPTE 302M",
       {Piece({.audioCodec = "s302m", .channels = 2})},
       nullptr,
       nullptr,
       TUnfaithful::unreadableAudio},
      {"the same parameters again (an encoder restart)", {Piece({}), LaterPiece({})}, "aac", "aac"},
      {"a new picture size on the same PIDs",
       {Piece({}), LaterPiece({.size = "320x240"})},
       "aac",
       "aac"},
      {"AAC at 48 kHz stereo, then 44.1 kHz mono",
       {Piece(stereo48), LaterPiece(mono44)},
       nullptr,
       nullptr,
       TUnfaithful::audioChange},
      {"MP2 at 48 kHz stereo, then 44.1 kHz mono",
       {Piece(withCodec(stereo48, "mp2")), LaterPiece(withCodec(mono44, "mp2"))},
       nullptr,
       nullptr,
       TUnfaithful::audioChange},
      {"AC-3 at 48 kHz stereo, then 44.1 kHz mono",
       {Piece(withCodec(stereo48, "ac3")), LaterPiece(withCodec(mono44, "ac3"))},
       nullptr,
       nullptr,
       TUnfaithful::audioChange},
      {"E-AC-3 at 48 kHz stereo, then 44.1 kHz mono",
       {Piece(withCodec(stereo48, "eac3")), LaterPiece(withCodec(mono44, "eac3"))},
       nullptr,
       nullptr,
       TUnfaithful::audioChange},
      {"DTS at 48 kHz stereo, then 44.1 kHz mono",
       {Piece(withCodec(stereo48, "dca")), LaterPiece(withCodec(mono44, "dca"))},
       nullptr,
       nullptr,
       TUnfaithful::audioChange},
      // The channels of Opus are the table's.
      {"Opus in stereo, then mono",
       {Piece(withCodec(stereo48, "libopus")), LaterPiece(withCodec(mono44, "libopus"))},
       nullptr,
       nullptr,
       TUnfaithful::codecChange},
      {"AAC, then MP2 on the same PIDs",
       {Piece({}), LaterPiece({.audioCodec = "mp2"})},
       nullptr,
       nullptr,
       TUnfaithful::codecChange},
      {"new PIDs",
       {Piece({}), LaterPiece({.firstPid = 0x200})},
       nullptr,
       nullptr,
       TUnfaithful::streamsReplaced},
      {"new PIDs in a new table version, timestamps from the start",
       {Piece({}), Piece({.firstPid = 0x200, .tablesVersion = 1})},
       nullptr,
       nullptr,
       TUnfaithful::streamsReplaced},
      // Players play the first video and audio tracks: empty while the ad plays, or with
      // the ad's timestamps from 0, the ad's tracks lying over the content's start.
      {"an ad on PIDs of its own, then the content back on its own",
       {Piece({}), Ad(2), LaterPiece({}, 6)},
       nullptr,
       nullptr,
       TUnfaithful::streamsReplaced},
      {"an ad on PIDs of its own with timestamps from 0, then the content back",
       {Piece({}), Ad(0), LaterPiece({})},
       nullptr,
       nullptr,
       TUnfaithful::streamsReplaced},
      {"an ad on PIDs of its own that begins before the content ends",
       {{.seconds = 5}, {.seconds = 5, .size = "320x240", .firstPid = 0x200, .startSecond = 4}},
       nullptr,
       nullptr,
       TUnfaithful::streamsReplaced,
       TJoin::overlapped},
      // Muxers that cut AAC into PES packets by size: no packet begins with a frame.
      {"AAC in PES packets that begin a byte into a frame",
       {Piece({})},
       "aac",
       "aac",
       TUnfaithful::none,
       TJoin::transportStream,
       1},
      {"AAC in PES packets that begin at bytes like an MPEG audio header",
       {Piece({})},
       "aac",
       "aac",
       TUnfaithful::none,
       TJoin::transportStream,
       1,
       true},
      {"AAC whose ADTS frames say MPEG-2 after MPEG-4, the same rate and channels",
       {Piece({.video = false}), LaterPiece({.video = false, .adtsMpeg2 = true})},
       "aac",
       "aac"},
      {"packed AAC, two segments",
       {Segment("adts", "aac", 44100, 2, 0), Segment("adts", "aac", 44100, 2, 2)},
       "aac",
       "aac",
       TUnfaithful::none,
       TJoin::packedAudio},
      {"packed AAC at 44.1 kHz stereo, then an ad at 48 kHz mono",
       {Segment("adts", "aac", 44100, 2, 0), Segment("adts", "aac", 48000, 1, 2)},
       nullptr,
       nullptr,
       TUnfaithful::audioChange,
       TJoin::packedAudio},
      {"packed AAC whose frames say MPEG-2 after MPEG-4",
       {Segment("adts", "aac", 44100, 2, 0),
        [] {
          TTestMedia segment = Segment("adts", "aac", 44100, 2, 2);
          segment.adtsMpeg2 = true;
          return segment;
        }()},
       "aac",
       "aac",
       TUnfaithful::none,
       TJoin::packedAudio},
      {"packed MP3, one segment",
       {Segment("mp3", "libmp3lame", 44100, 2, 0)},
       "mp3",
       "mp3",
       TUnfaithful::none,
       TJoin::packedAudio},
      // ffmpeg's MPEG audio and AC-3 demuxers read a later segment's tag as part of a frame.
      {"packed MP3, two segments",
       {Segment("mp3", "libmp3lame", 44100, 2, 0), Segment("mp3", "libmp3lame", 44100, 2, 2)},
       nullptr,
       nullptr,
       TUnfaithful::tagInside,
       TJoin::packedAudio},
      {"packed MP3 at 44.1 kHz, then 48 kHz",
       {Segment("mp3", "libmp3lame", 44100, 2, 0), Segment("mp3", "libmp3lame", 48000, 2, 2)},
       nullptr,
       nullptr,
       TUnfaithful::audioChange,
       TJoin::packedAudio},
      {"packed AC-3 at 48 kHz stereo, then 44.1 kHz mono",
       {Segment("ac3", "ac3", 48000, 2, 0), Segment("ac3", "ac3", 44100, 1, 2)},
       nullptr,
       nullptr,
       TUnfaithful::audioChange,
       TJoin::packedAudio},
      {"packed E-AC-3, two segments",
       {Segment("eac3", "eac3", 48000, 2, 0), Segment("eac3", "eac3", 48000, 2, 2)},
       nullptr,
       nullptr,
       TUnfaithful::tagInside,
       TJoin::packedAudio},
      {"packed AAC, then MP3",
       {Segment("adts", "aac", 44100, 2, 0), Segment("mp3", "libmp3lame", 44100, 2, 2)},
       nullptr,
       nullptr,
       TUnfaithful::audioChange,
       TJoin::packedAudio},
  };
  for (const TFaithfulCase& c : cases) {
    const std::string master = base.Path() + "master.ts";
    if (c.join == TJoin::packedAudio) {
      ASSERT_NO_THROW(MakePackedAudio(c.pieces, master)) << c.name;
    } else if (c.join == TJoin::overlapped) {
      ASSERT_NO_THROW(MakeOverlappedTestMedia(c.pieces[0], c.pieces[1], 0.2, master)) << c.name;
    } else {
      ASSERT_NO_THROW(MakeSplicedTestMedia(c.pieces, master)) << c.name;
    }
    const bool video = c.pieces[0].video && c.join != TJoin::packedAudio;
    if (c.misalign != 0) {
      ASSERT_GT(MisalignPesPackets(master, TestMediaFirstPid + (video ? 1 : 0), c.misalign,
                                   c.atLookalike),
                0u);
    }
    double seconds = 0;
    for (const TTestMedia& piece : c.pieces) seconds += piece.seconds;
    EXPECT_EQ(ScanRecording(master).unfaithful, c.found) << c.name;
    const std::string recorded = ReadAllText(master);
    for (const auto& [format, audio] : {std::pair{"mp4", c.mp4}, std::pair{"mkv", c.mkv}}) {
      SCOPED_TRACE(std::string(c.name) + " to " + format);
      const std::string recording = base.Path() + "Show.ts";
      const std::string finalFile = base.Path() + "Show." + format;
      ASSERT_TRUE(CopiedWhole(master, recording));

      RunWorker(recording, format);

      EXPECT_TRUE(HiddenFiles(base.Path()).empty());
      // Every case runs to its end, so that one run shows every fault.
      if (audio != nullptr) {
        EXPECT_FALSE(FileExists(recording)) << "the recording stayed a .ts";
        const TMediaInfo info = ProbeMedia(finalFile);
        EXPECT_EQ(info.codecs, video ? (std::vector<std::string>{"h264", audio})
                                     : (std::vector<std::string>{audio}));
        EXPECT_NEAR(info.durationSeconds, seconds, 0.2);
        EXPECT_EQ(DecodeErrors(finalFile), "");
      } else {
        ExpectKept(recording, recorded, finalFile);
      }
      DeleteFile(finalFile);
      DeleteFile(recording);
    }
  }
}

// A recording the program stopped ends wherever streamlink was: inside a packet and inside a
// frame of each stream, or on a packet's edge inside a video frame, which nothing in the
// stream marks. Cut at several places of its last half, it still converts, and the
// conversion decodes without an error to its end, each torn frame left out; the recording as
// streamlink ended it by itself is read to its end.
TEST(RemuxTornEnd, TheConversionDecodesToItsEnd) {
  if (!HasRealFfmpeg()) GTEST_SKIP() << "/usr/bin/ffmpeg and /usr/bin/ffprobe are needed";
  const TempBaseDir base;
  InstallFfmpeg(base, false);
  const struct {
    const char* name;
    TJoin join;
    std::vector<TTestMedia> pieces;
  } cases[] = {
      {"a transport stream of H.264 and AAC", TJoin::transportStream, {{.seconds = 4}}},
      {"packed AAC",
       TJoin::packedAudio,
       {Segment("adts", "aac", 44100, 2, 0), Segment("adts", "aac", 44100, 2, 2)}},
      {"packed MP3", TJoin::packedAudio, {Segment("mp3", "libmp3lame", 44100, 2, 0)}},
  };
  for (const auto& c : cases) {
    const std::string master = base.Path() + "master.ts";
    if (c.join == TJoin::packedAudio) {
      ASSERT_NO_THROW(MakePackedAudio(c.pieces, master)) << c.name;
    } else {
      ASSERT_NO_THROW(MakeSplicedTestMedia(c.pieces, master)) << c.name;
    }
    const std::string bytes = ReadAllText(master);
    EXPECT_EQ(ScanRecording(master).wholeBytes, bytes.size()) << c.name << ": a whole recording";
    for (const double fraction : {0.55, 0.7, 0.85, 0.97}) {
      // Off any 188-byte step, as most of streamlink's writes end, and on one.
      for (const std::size_t off : {101, 0}) {
        for (const std::string format : {"mp4", "mkv"}) {
          const std::size_t cut =
              static_cast<std::size_t>(static_cast<double>(bytes.size()) * fraction) / 188 * 188 +
              off;
          SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(cut) + " of " +
                       std::to_string(bytes.size()) + " to " + format);
          const std::string recording = base.Path() + "Show.ts";
          const std::string finalFile = base.Path() + "Show." + format;
          WriteAllText(recording, bytes.substr(0, cut));
          const double recorded = ProbeMedia(recording).durationSeconds;
          const TRecordingScan scan = ScanRecording(recording, TRecordingEnd::stopped);
          ASSERT_FALSE(scan.streams.empty());

          RunWorker(recording, format, TRecordingEnd::stopped);

          ASSERT_TRUE(FileExists(finalFile)) << "the recording stayed a .ts";
          EXPECT_FALSE(FileExists(recording));
          EXPECT_EQ(DecodeErrors(finalFile), "");
          // Only the torn frames, and for video the last frame, are left out.
          const double converted = ProbeMedia(finalFile).durationSeconds;
          EXPECT_NEAR(converted, recorded, 0.25);
          // Packed audio's whole frames, counted by the scan, are what the conversion plays.
          if (c.join == TJoin::packedAudio) {
            EXPECT_NEAR(scan.streams[0].seconds, converted, 0.03);
            EXPECT_GT(scan.streams[0].frames, 0u);
          }
          DeleteFile(finalFile);
        }
      }
    }
  }
}

// What ffprobe counts in each stream of a file: its frames, by decoding none of them.
std::vector<int> FrameCounts(const std::string& path) {
  const std::string report = RunAndCapture(
      "/usr/bin/ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of "
      "default=nw=1:nk=1 '" +
      path + "'");
  std::vector<int> counts;
  for (const std::string& line : Split(report, "\n")) {
    if (!line.empty()) counts.push_back(std::atoi(line.c_str()));
  }
  return counts;
}

// How a recording is made for a row: streamlink's fMP4 (init segments and fragments), ffmpeg's
// Matroska, a transport stream,
// or a transport stream cut half a second before a keyframe, as a recording of a stream whose
// segments do not begin with one starts.
enum class TMaker { fragmented, matroska, transport, transportBetweenKeyframes, transportPieces };

// A recording in another container than a transport stream, converted by the real ffmpeg (or
// a stand-in that spoils what the real one writes): either the conversion plays through,
// every frame of every piece over the whole time, or the recording stays untouched. Pieces
// run two seconds at 25 frames a second; each later one restarts its timeline.
struct TContainerCase {
  const char* name;
  TMaker maker;
  std::vector<TTestMedia> pieces;
  bool converts;
  const char* ffmpeg = nullptr;  // a mode of the fake tool; nullptr: the real ffmpeg
  // Bytes that look like transport stream packets, written inside the first fragment's audio.
  bool packetInsideMedia = false;
  // What the conversion lasts and its video frames, when not every piece's two seconds.
  double seconds = 0;
  int videoFrames = 0;
  // Cut in the middle of its last fragment, as a recording stopped by its length ends.
  bool torn = false;
};

// A 188-byte transport stream packet that starts a PES packet of video on PID 0x123.
std::string LookalikePacket() {
  std::string packet = {'\x47', '\x41', '\x23', '\x10', '\x00', '\x00', '\x01',
                        '\xE0', '\x00', '\x00', '\x80', '\x00', '\x00'};
  packet.resize(188, '\x55');
  return packet;
}

TEST(RemuxContainers, EachContainerConvertsWholeOrTheRecordingStays) {
  if (!HasRealFfmpeg()) GTEST_SKIP() << "/usr/bin/ffmpeg and /usr/bin/ffprobe are needed";
  const TTestMedia stereo48 = {.seconds = 2, .sampleRate = 48000, .channels = 2};
  const TTestMedia mono44 = {.seconds = 2, .sampleRate = 44100, .channels = 1};
  const TTestMedia plain = {.seconds = 2};
  const TTestMedia larger = {.seconds = 2, .size = "320x240"};
  const TContainerCase cases[] = {
      {"fMP4 with one init segment", TMaker::fragmented, {plain}, true},
      {"fMP4, a restart with the same settings", TMaker::fragmented, {plain, plain}, true},
      {"fMP4, three pieces", TMaker::fragmented, {plain, plain, plain}, true},
      {"fMP4, a larger picture after a restart", TMaker::fragmented, {plain, larger}, false},
      {"fMP4, 44.1 kHz mono after 48 kHz stereo", TMaker::fragmented, {stereo48, mono44}, false},
      {"fMP4 with a transport stream packet inside its media",
       TMaker::fragmented,
       {plain},
       true,
       nullptr,
       true},
      {"Matroska", TMaker::matroska, {plain}, true},
      // Each piece's audio ends on a packet shorter than the others: counted by the mean step
      // between packets, five pieces would span more than the conversion plays.
      {"a transport stream whose timeline restarts every piece",
       TMaker::transportPieces,
       {plain, plain, plain, plain, plain},
       true},
      {"fMP4 stopped inside its last fragment",
       TMaker::fragmented,
       {plain, plain},
       true,
       nullptr,
       false,
       0,
       0,
       true},
      // ffmpeg leaves out the pictures before the first keyframe, which nothing could show.
      {"a transport stream that starts between keyframes",
       TMaker::transportBetweenKeyframes,
       {{.seconds = 3}},
       true,
       nullptr,
       false,
       2.5,
       50},
      // Stand-ins for an ffmpeg that squashes or cuts a track: the comparison with
      // what the recording spans catches each, whatever the scan found.
      {"fMP4 restarted, read without joining its pieces",
       TMaker::fragmented,
       {plain, plain},
       false,
       "nojoin"},
      {"fMP4 squashed", TMaker::fragmented, {plain}, false, "squash"},
      {"fMP4 cut", TMaker::fragmented, {plain}, false, "cut"},
      {"Matroska cut", TMaker::matroska, {plain}, false, "cut"},
      {"transport stream squashed", TMaker::transport, {plain}, false, "squash"},
      {"transport stream cut", TMaker::transport, {plain}, false, "cut"},
  };
  for (const TContainerCase& c : cases) {
    const TempBaseDir base;
    InstallFfmpeg(base, c.ffmpeg != nullptr);
    const EnvOverride mode(FakeFfmpegVariable, c.ffmpeg != nullptr ? c.ffmpeg : "real");
    const std::string master = base.Path() + "master.ts";
    if (c.maker == TMaker::fragmented) {
      ASSERT_NO_THROW(MakeFragmentedTestMedia(c.pieces, master)) << c.name;
    } else if (c.maker == TMaker::transportPieces) {
      ASSERT_NO_THROW(MakeSplicedTestMedia(c.pieces, master)) << c.name;
    } else {
      TTestMedia media = c.pieces.front();
      media.format = c.maker == TMaker::matroska ? "matroska" : "mpegts";
      ASSERT_NO_THROW(MakeTestMedia(media, master)) << c.name;
    }
    if (c.maker == TMaker::transportBetweenKeyframes) {
      const std::string whole = base.Path() + "whole.ts";
      ASSERT_EQ(::rename(master.c_str(), whole.c_str()), 0);
      ASSERT_TRUE(RunsCleanly("/usr/bin/ffmpeg", {"-loglevel", "quiet", "-i", whole, "-ss", "0.5",
                                                  "-c", "copy", "-copyinkf", master}));
    }
    if (c.packetInsideMedia) {
      std::string bytes = ReadAllText(master);
      // At the end of the first fragment's media, in its audio: stream copy takes any bytes
      // of AAC frames, where a damaged first picture would cost the conversion its first second.
      const std::size_t media = bytes.find("mdat", bytes.find("moof"));
      ASSERT_NE(media, std::string::npos);
      const std::size_t mediaEnd =
          media - 4 +
          ((std::size_t{static_cast<unsigned char>(bytes[media - 4])} << 24) |
           (std::size_t{static_cast<unsigned char>(bytes[media - 3])} << 16) |
           (std::size_t{static_cast<unsigned char>(bytes[media - 2])} << 8) |
           static_cast<unsigned char>(bytes[media - 1]));
      // Three in a row, so that a scan that takes any 0x47 for a packet finds one of them
      // wherever it stands.
      const std::string packets = LookalikePacket() + LookalikePacket() + LookalikePacket();
      bytes.replace(mediaEnd - packets.size() - 64, packets.size(), packets);
      WriteAllText(master, bytes);
    }
    if (c.torn) {
      const std::string bytes = ReadAllText(master);
      const std::size_t last = bytes.rfind("moof");
      ASSERT_NE(last, std::string::npos);
      WriteAllText(master, bytes.substr(0, last + (bytes.size() - last) / 2));
    }
    const double content = c.seconds > 0 ? c.seconds : 2.0 * static_cast<double>(c.pieces.size());
    const std::string recorded = ReadAllText(master);
    for (const std::string format : {"mp4", "mkv"}) {
      SCOPED_TRACE(std::string(c.name) + " to " + format);
      const std::string recording = base.Path() + "Show.ts";
      const std::string finalFile = base.Path() + "Show." + format;
      ASSERT_TRUE(CopiedWhole(master, recording));

      RunWorker(recording, format);

      EXPECT_TRUE(HiddenFiles(base.Path()).empty());
      if (c.converts) {
        EXPECT_FALSE(FileExists(recording)) << "the recording stayed a .ts";
        const TMediaInfo info = ProbeMedia(finalFile);
        EXPECT_EQ(info.streamKinds, (std::vector<std::string>{"video", "audio"}));
        if (c.torn) {
          // All but the torn fragment's second, and nothing of its torn sample.
          EXPECT_GT(info.durationSeconds, content - 1.0);
        } else {
          EXPECT_NEAR(info.durationSeconds, content, 0.1);
          const std::vector<int> frames = FrameCounts(finalFile);
          ASSERT_FALSE(frames.empty());
          EXPECT_EQ(frames.front(),
                    c.videoFrames > 0 ? c.videoFrames : static_cast<int>(25 * content))
              << "video frames";
        }
        // Plays through: every frame of every track decodes (ffmpeg ends at an error), to
        // the end of a torn recording too; the look-alike packets damage the audio frames
        // they were written over.
        if (!c.packetInsideMedia) {
          EXPECT_TRUE(RunsCleanly("/usr/bin/ffmpeg", {"-nostdin", "-v", "quiet", "-xerror", "-i",
                                                      finalFile, "-f", "null", "-"}));
        }
      } else {
        ExpectKept(recording, recorded, finalFile);
      }
      DeleteFile(finalFile);
      DeleteFile(recording);
    }
  }
}

// The container is told from the bytes: a transport stream only where its sync bytes run;
// ISO base media boxes and Matroska's header each read their own way; anything else, bytes
// of no container or a transport stream without picture or sound, is never converted.
TEST(ScanRecording, TellsTheContainerFromItsBytes) {
  if (!HasRealFfmpeg()) GTEST_SKIP() << "/usr/bin/ffmpeg is needed";
  const TempBaseDir base;
  const std::string fragmented = base.Path() + "f.ts";
  MakeFragmentedTestMedia({{.seconds = 2}, {.seconds = 2}}, fragmented);
  const std::string matroska = base.Path() + "m.ts";
  MakeTestMedia({.seconds = 2, .format = "matroska"}, matroska);
  const std::string tables = base.Path() + "tables.ts";
  WriteAllText(tables, TinyTransportStream().substr(0, 2 * 188));
  const std::string text = base.Path() + "text.ts";
  WriteAllText(text, std::string(188 * 3, 'x'));
  const std::string stray = base.Path() + "stray.ts";
  WriteAllText(stray, "recorded" + LookalikePacket());
  const std::string packed = base.Path() + "packed.ts";
  MakePackedAudio({Segment("adts", "aac", 44100, 2, 0), Segment("adts", "aac", 44100, 2, 2)},
                  packed);
  const struct {
    std::string path;
    TContainer container;
    TUnfaithful unfaithful;
    std::size_t streams;
  } cases[] = {
      {fragmented, TContainer::fragmentedMp4, TUnfaithful::none, 2},
      {matroska, TContainer::matroska, TUnfaithful::none, 2},
      {tables, TContainer::transportStream, TUnfaithful::noMedia, 0},
      {text, TContainer::unknown, TUnfaithful::unknownContainer, 0},
      {stray, TContainer::unknown, TUnfaithful::unknownContainer, 0},
      {packed, TContainer::elementaryAudio, TUnfaithful::none, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const TRecordingScan scan = ScanRecording(c.path);
    EXPECT_EQ(scan.container, c.container);
    EXPECT_EQ(scan.unfaithful, c.unfaithful);
    EXPECT_EQ(scan.streams.size(), c.streams);
    for (const TRecordedStream& stream : scan.streams) {
      EXPECT_NEAR(stream.seconds, 4.0 / (c.container == TContainer::matroska ? 2 : 1), 0.1);
    }
  }
  const TRecordingScan joined = ScanRecording(fragmented);
  ASSERT_EQ(joined.initSegments.size(), 2u);
  EXPECT_EQ(joined.initSegments[0], 0u);
  EXPECT_EQ(ReadAllText(fragmented).compare(joined.initSegments[1] + 4, 4, "ftyp"), 0);
  ASSERT_EQ(joined.streams.size(), 2u);
  EXPECT_EQ(joined.streams[0].frames, 100u);
}

// The scan of a recording finds each video and audio stream with data, by PID, in the order
// their packets begin; streams without a packet and files of no transport stream give none.
TEST(ScanRecording, FindsTheStreamsThatCarryData) {
  if (!HasRealFfmpeg()) GTEST_SKIP() << "/usr/bin/ffmpeg is needed";
  const TempBaseDir base;
  const std::string master = base.Path() + "master.ts";
  MakeTestMedia({.seconds = 2, .audioLanguages = {"eng", "deu", "fra"}}, master);
  const unsigned video = TestMediaFirstPid;
  const unsigned eng = TestMediaFirstPid + 1;
  const unsigned deu = TestMediaFirstPid + 2;
  const unsigned fra = TestMediaFirstPid + 3;
  const struct {
    const char* name;
    unsigned dropPid;
    double fraction;
    std::vector<unsigned> pids;  // in the order of their first packets
  } cases[] = {
      {"whole", 0, 0, {video, eng, deu, fra}},
      {"silent deu", deu, 1.0, {video, eng, fra}},
      {"late eng", eng, 0.65, {video, deu, fra, eng}},
      {"silent video", video, 1.0, {eng, deu, fra}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string recording = base.Path() + "rec.ts";
    ASSERT_TRUE(CopiedWhole(master, recording));
    if (c.dropPid != 0) DropTransportPackets(recording, c.dropPid, c.fraction);
    const TRecordingScan scan = ScanRecording(recording);
    EXPECT_EQ(scan.unfaithful, TUnfaithful::none);
    const std::vector<TRecordedStream>& streams = scan.streams;
    std::vector<unsigned> pids;
    for (const TRecordedStream& stream : streams) {
      pids.push_back(stream.pid);
      EXPECT_EQ(stream.kind == TStreamKind::video, stream.pid == video) << stream.pid;
      EXPECT_EQ(stream.firstPacket % 188, 0u);
    }
    EXPECT_EQ(pids, c.pids);
    if (c.fraction > 0 && c.fraction < 1) {
      EXPECT_GT(streams.back().firstPacket, FileSize(recording) / 2);
    }
  }
  WriteAllText(base.Path() + "text.ts", "recorded");
  EXPECT_TRUE(ScanRecording(base.Path() + "text.ts").streams.empty());
  for (const TRecordedStream& stream : ScanRecording(master).streams) {
    EXPECT_NEAR(stream.seconds, 2.0, 0.3) << stream.pid;
    EXPECT_GT(stream.frames, 0u) << stream.pid;
  }
  EXPECT_THROW(ScanRecording(base.Path() + "absent.ts"), std::system_error);
}

// Indexes of shapes ffmpeg never writes: 20,000 media boxes and a million chunk offsets, in
// 32 and 64 bits, all inside the media (whole) or one of them on a media box's header (not).
TEST(WholeContainer, ChecksEveryChunkOffsetOfAManyBoxedFile) {
  const TempBaseDir base;
  const std::string path = base.Path() + "index.mp4";
  for (const bool wide : {false, true}) {
    for (const bool stray : {false, true}) {
      SCOPED_TRACE(std::string(wide ? "co64" : "stco") + (stray ? " with a stray offset" : ""));
      WriteSyntheticMp4({.mediaBoxes = 20000,
                         .mediaBytes = 8,
                         .chunkOffsets = 1000000,
                         .wideOffsets = wide,
                         .strayLastOffset = stray},
                        path);
      const std::optional<TContainerTracks> tracks = WholeContainerTracks(path, "mp4");
      EXPECT_EQ(tracks.has_value(), !stray);
      if (tracks) {
        EXPECT_EQ(tracks->video, 1);
        EXPECT_EQ(tracks->audio, 0);
      }
    }
  }
}

}  // namespace
