// A conversion by the real ffmpeg on a file system that runs full: on a tmpfs of a few
// hundred KB the recording, its conversion and the copy under the final name do not all
// fit. Nothing truncated may be left under the final name, and the recording stays whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>

#include "engine/Remuxer.h"
#include "support/ProcessSupport.h"
#include "support/TestSupport.h"
#include "util/Directories.h"
#include "util/Files.h"
#include "util/Processes.h"
#include "util/Texts.h"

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
  if (!CopyFile(recordingOutside, recording)) return "skip=the recording does not fit";
  const std::string original = ReadAllText(recording);

  RemuxWorker(new TRemuxJob{ToZeroTerminated(recording), ToZeroTerminated("mp4")});

  std::string report = "pages=" + std::to_string(pages) + "\n";
  const std::string finalName = BaseDir() + "videos/Show 2024-03-07 09-05-03.mp4";
  report += std::string("final=") + (FileExists(finalName) ? "present" : "absent") + "\n";
  const char* state = !FileExists(recording)               ? "gone"
                      : ReadAllText(recording) == original ? "whole"
                                                           : "changed";
  report += std::string("recording=") + state + "\n";
  std::size_t temporaries = 0;
  for (const std::string& entry : ListDir(BaseDir() + "videos")) {
    if (IsRemuxTempName(FileNamePart(entry))) ++temporaries;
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
        // The conversion fits, its copy under the final name does not: the copy goes, the
        // recording and the hidden conversion stay (removed at the next start).
        TDiskFullCase{"CopyDoesNotFit", 3, true, false},
        // Room for both: the small file system itself is no reason to fail.
        TDiskFullCase{"EverythingFits", 5, false, true}),
    CaseName());

}  // namespace
