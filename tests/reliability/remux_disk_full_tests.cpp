// A conversion by the real ffmpeg on a file system that runs full, and one killed while it
// finishes: nothing truncated may ever carry the final name, and the recording stays whole
// until a whole conversion has replaced it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <system_error>

#include "engine/Journal.h"
#include "engine/Recordings.h"
#include "engine/Remuxer.h"
#include "support/JournalSupport.h"
#include "support/LiveHls.h"
#include "support/ProcessSupport.h"
#include "support/TestSupport.h"
#include "util/Directories.h"
#include "util/Files.h"
#include "util/Processes.h"

namespace {

constexpr std::uint64_t Page = 4096;

std::uint64_t Pages(std::uint64_t bytes) { return (bytes + Page - 1) / Page; }

bool RunsCleanly(const StrArray& arguments) {
  TChildProcess child = TChildProcess::Spawn("/usr/bin/ffmpeg", arguments);
  return child.Wait() == 0;
}

struct TDiskFullCase {
  const char* name;
  // Room on the file system beyond the recording, in halves of the converted size.
  std::uint64_t halvesOfConversion;
  bool temporaryStays;  // a whole conversion that could not be copied stays hidden
  bool converts;
};

void PrintTo(const TDiskFullCase& c, std::ostream* out) { *out << c.name; }

class RemuxDiskFullTest : public ::testing::TestWithParam<TDiskFullCase> {};

// Runs in a forked child that owns a private tmpfs as its base directory.
std::string ConvertOnSmallDisk(const TDiskFullCase& c, const std::string& outside) {
  const std::string recordingOutside = outside + "rec.ts";
  const std::uint64_t recordingPages = Pages(FileSize(recordingOutside));
  const std::uint64_t conversionPages = Pages(FileSize(outside + "rec.mp4"));
  // Directories, the link to ffmpeg and the slack tmpfs keeps for itself: a few pages.
  const std::uint64_t pages = recordingPages + conversionPages * c.halvesOfConversion / 2 + 4;
  const std::string reason =
      EnterSmallTmpfs(outside + "mnt", std::to_string(pages * Page / 1024) + "k");
  if (!reason.empty()) return "skip=" + reason;
  if (!CreateDir(BaseDir() + "Dependencies") || !CreateDir(BaseDir() + "videos") ||
      ::symlink("/usr/bin/ffmpeg", (BaseDir() + "Dependencies/ffmpeg").c_str()) != 0) {
    return "skip=cannot prepare the tmpfs";
  }
  const std::string recording = BaseDir() + "videos/Show 2024-03-07 09-05-03.ts";
  if (!CopiedWhole(recordingOutside, recording)) return "skip=the recording does not fit";
  const std::string original = ReadAllText(recording);

  RemuxWorker(std::make_unique<TRemuxJob>(TRemuxJob{recording, "mp4"}));

  std::string report = "pages=" + std::to_string(pages) + "\n";
  const std::string finalName = BaseDir() + "videos/Show 2024-03-07 09-05-03.mp4";
  report += std::string("final=") + (FileExists(finalName) ? "present" : "absent") + "\n";
  const char* state = !FileExists(recording)               ? "gone"
                      : ReadAllText(recording) == original ? "whole"
                                                           : "changed";
  report += std::string("recording=") + state + "\n";
  std::size_t temporaries = 0;
  for (const std::string& entry : ListDir(BaseDir() + "videos")) {
    if (IsRemuxTempNameOf(FileNamePart(entry), "Show 2024-03-07 09-05-03", "mp4")) ++temporaries;
  }
  report += "temporaries=" + std::to_string(temporaries) + "\n";
  return report;
}

TEST_P(RemuxDiskFullTest, NothingTruncatedUnderTheFinalName) {
  const TDiskFullCase& c = GetParam();
  if (!FileExists("/usr/bin/ffmpeg")) GTEST_SKIP() << "/usr/bin/ffmpeg is needed";
  const TempBaseDir base;
  ASSERT_NO_THROW(MakeTestMedia({.seconds = 3}, base.Path() + "rec.ts"));
  // The size of the conversion, to size the file system around it.
  ASSERT_TRUE(RunsCleanly({"-loglevel", "error", "-i", base.Path() + "rec.ts", "-c:v", "copy",
                           "-c:a", "copy", base.Path() + "rec.mp4"}));

  const auto report = ParseReport(RunInChild([&] { return ConvertOnSmallDisk(c, base.Path()); }));
  if (report.count("skip") != 0) GTEST_SKIP() << "no private tmpfs here: " << report.at("skip");
  ASSERT_EQ(report.count("final"), 1u) << "the child reported nothing usable";
  std::printf("tmpfs of %s pages\n", report.at("pages").c_str());
  if (c.converts) {
    EXPECT_EQ(report.at("final"), "present");
    EXPECT_EQ(report.at("recording"), "gone");
  } else {
    EXPECT_EQ(report.at("final"), "absent") << "a truncated file has the final name";
    EXPECT_EQ(report.at("recording"), "whole");
  }
  EXPECT_EQ(report.at("temporaries"), c.temporaryStays ? "1" : "0");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RemuxDiskFullTest,
    ::testing::Values(
        // ffmpeg itself runs out of space: its partial output goes.
        TDiskFullCase{"ConversionDoesNotFit", 1, false, false},
        // Room for the conversion and no more: its rename to the final name needs none.
        TDiskFullCase{"OnlyTheConversionFits", 3, false, true},
        // Room for both: the small file system itself is no reason to fail.
        TDiskFullCase{"EverythingFits", 5, false, true}),
    CaseName());

// Makes a transport stream of the given length and its stream copy to MP4.
void MakeRecordingAndConversion(const std::string& recording, const std::string& conversion,
                                int seconds) {
  MakeTestMedia({.seconds = seconds}, recording);
  ASSERT_TRUE(RunsCleanly(
      {"-loglevel", "error", "-i", recording, "-c:v", "copy", "-c:a", "copy", conversion}));
}

// Where the MP4's index (moov) begins: ffmpeg writes it last, after the media data.
std::uint64_t IndexOffset(const std::string& mp4) {
  const std::string bytes = ReadAllText(mp4);
  std::uint64_t at = 0;
  while (at + 8 <= bytes.size()) {
    std::uint64_t size = 0;
    for (int i = 0; i < 4; ++i) size = (size << 8) | static_cast<unsigned char>(bytes[at + i]);
    if (bytes.compare(at + 4, 4, "moov") == 0 || size < 8) return at;
    at += size;
  }
  return at;
}

// ffmpeg 5.1 answers 0 after "Error writing trailer ... No space left on device". Here the
// disk is full just when ffmpeg writes the index, and has room again as soon as ffmpeg has
// ended (a filler file goes, as another conversion's partial file does): the cut file must
// not become the recording's replacement.
TEST(RemuxDiskFull, ACutFileThatFfmpegCallsGoodNeverReplacesTheRecording) {
  if (!FileExists("/usr/bin/ffmpeg") || !FileExists("/usr/bin/ffprobe")) {
    GTEST_SKIP() << "/usr/bin/ffmpeg and /usr/bin/ffprobe are needed";
  }
  const TempBaseDir base;
  MakeRecordingAndConversion(base.Path() + "rec.ts", base.Path() + "rec.mp4", 60);
  const std::uint64_t conversion = FileSize(base.Path() + "rec.mp4");
  const std::uint64_t index = IndexOffset(base.Path() + "rec.mp4");
  ASSERT_GT(Pages(conversion), Pages(index) + 4) << "the index must span a few pages";

  const auto report = ParseReport(RunInChild([&]() -> std::string {
    const std::string& outside = base.Path();
    const std::uint64_t pages = Pages(FileSize(outside + "rec.ts")) + 2 * Pages(conversion) + 64;
    const std::string reason =
        EnterSmallTmpfs(outside + "mnt", std::to_string(pages * Page / 1024) + "k");
    if (!reason.empty()) return "skip=" + reason;
    if (!CreateDir(BaseDir() + "Dependencies") || !CreateDir(BaseDir() + "videos")) {
      return "skip=cannot prepare the tmpfs";
    }
    InstallFakeTool(BaseDir() + "Dependencies/ffmpeg");
    ::setenv(FakeFfmpegVariable, "real", 1);
    const std::string filler = BaseDir() + "filler";
    ::setenv(FakeFillerVariable, filler.c_str(), 1);
    const std::string recording = BaseDir() + "videos/Show 2024-03-07 09-05-03.ts";
    if (!CopiedWhole(outside + "rec.ts", recording)) return "skip=the recording does not fit";
    const std::string original = ReadAllText(recording);
    // Room for the media data and two pages of the index.
    struct statvfs info{};
    if (::statvfs(BaseDir().c_str(), &info) != 0) return "skip=statvfs";
    const std::uint64_t free = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    const std::uint64_t room = (Pages(index) + 2) * Page;
    if (free < room) return "skip=no room";
    WriteAllText(filler, std::string(free - room, 'f'));

    RemuxWorker(std::make_unique<TRemuxJob>(TRemuxJob{recording, "mp4"}));

    const std::string finalName = BaseDir() + "videos/Show 2024-03-07 09-05-03.mp4";
    std::string said = std::string("final=") +
                       (!FileExists(finalName)            ? "absent"
                        : IsPlayableConversion(finalName) ? "whole"
                                                          : "cut") +
                       "\n";
    said += std::string("recording=") +
            (!FileExists(recording)               ? "gone"
             : ReadAllText(recording) == original ? "whole"
                                                  : "changed") +
            "\n";
    return said;
  }));
  if (report.count("skip") != 0) GTEST_SKIP() << "no private tmpfs here: " << report.at("skip");
  ASSERT_EQ(report.count("final"), 1u) << "the child reported nothing usable";
  EXPECT_NE(report.at("final"), "cut") << "a cut file carries the final name";
  // The second try, with room again, may convert it whole; the recording goes only then.
  EXPECT_EQ(report.at("recording"), report.at("final") == "whole" ? "gone" : "whole");
}

// Stopped at the moment the final name appears, then killed (as a crash or power loss ends
// it): whatever carries that name is a whole conversion, and the next start finishes the rest.
TEST(RemuxKilled, WhileFinishingLeavesNoPartialFileUnderTheFinalName) {
  if (!FileExists("/usr/bin/ffmpeg") || !FileExists("/usr/bin/ffprobe")) {
    GTEST_SKIP() << "/usr/bin/ffmpeg and /usr/bin/ffprobe are needed";
  }
  const TempBaseDir base;
  ASSERT_TRUE(CreateDir(base.Path() + "Dependencies"));
  ASSERT_EQ(::symlink("/usr/bin/ffmpeg", (base.Path() + "Dependencies/ffmpeg").c_str()), 0);
  // About 100 MB, so that writing it under another name would take a while.
  MakeTestMedia({.seconds = 12, .size = "640x360", .incompressible = true}, base.Path() + "rec.ts");
  // Noted before the file exists, as every recording is.
  const std::string recording = base.Path() + "Show 2024-03-07 09-05-03.ts";
  JournalRecordings({{recording, "mp4"}});
  ASSERT_TRUE(InJournal(recording));
  ASSERT_EQ(::rename((base.Path() + "rec.ts").c_str(), recording.c_str()), 0);
  const double recorded = ProbeMedia(recording).durationSeconds;
  const std::string finalName = base.Path() + "Show 2024-03-07 09-05-03.mp4";

  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, base.Path().c_str(), IN_CREATE | IN_MOVED_TO), 0);
  const pid_t worker = ::fork();
  ASSERT_GE(worker, 0);
  if (worker == 0) {
    RemuxWorker(std::make_unique<TRemuxJob>(TRemuxJob{recording, "mp4"}));
    ::_exit(0);
  }
  bool stopped = false;
  bool ended = false;  // reaped already: its number may belong to another process by now
  alignas(inotify_event) char events[4096];
  while (!stopped) {
    // A worker that ends without ever naming the final file must fail the test, not hang it.
    pollfd ready{watch, POLLIN, 0};
    if (::poll(&ready, 1, 200) == 0) {
      ended = ::waitpid(worker, nullptr, WNOHANG) == worker;
      if (ended) break;
      continue;
    }
    const ssize_t got = ::read(watch, events, sizeof events);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if (event->len > 0 && FileNamePart(finalName) == event->name && !stopped) {
        ::kill(worker, SIGSTOP);
        stopped = true;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(watch);
  siginfo_t info{};
  if (stopped) ::waitid(P_PID, static_cast<id_t>(worker), &info, WSTOPPED);
  const bool whole = FileExists(finalName) && IsPlayableConversion(finalName) &&
                     std::abs(ProbeMedia(finalName).durationSeconds - recorded) < 0.1;
  if (!ended) {
    ::kill(worker, SIGKILL);
    ::waitpid(worker, nullptr, 0);
  }
  ASSERT_TRUE(stopped) << "the final name never appeared";
  EXPECT_TRUE(whole) << "a partial file carries the final name";

  // The next start.
  const std::string restarted = RunInChild([] {
    if (TakeBaseDirLock() != TBaseDirLock::Held) return std::string("no lock");
    InitRemuxer();
    ResumeInterruptedRecordings();
    WaitForRemuxes();
    return std::string("done");
  });
  ASSERT_EQ(restarted, "done");
  ASSERT_TRUE(FileExists(finalName));
  EXPECT_TRUE(IsPlayableConversion(finalName));
  EXPECT_NEAR(ProbeMedia(finalName).durationSeconds, recorded, 0.1);
  EXPECT_FALSE(FileExists(recording));
  EXPECT_FALSE(InJournal(recording));
  for (const std::string& entry : ListDir(base.Path())) {
    EXPECT_FALSE(IsRemuxTempNameOf(FileNamePart(entry), FileNameNoExt(recording), "mp4"))
        << entry << " was left";
  }
}

}  // namespace
