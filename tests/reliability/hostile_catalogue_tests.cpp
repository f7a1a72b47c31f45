// A corrupt or hostile streams.json at start-up: the start-up steps succeed, a file that
// gives no catalogue is kept aside unchanged, and streams with hostile names and links
// write only inside the videos directory, their MP4 and MKV conversions by the real ffmpeg
// included, and never hand streamlink an option as the link.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "catalogue/Functionality.h"
#include "engine/Remuxer.h"
#include "engine/Scheduler.h"
#include "python_env/PythonSetup.h"
#include "support/EnvOverride.h"
#include "support/ProcessSupport.h"
#include "support/ProgramState.h"
#include "support/TestSupport.h"
#include "util/Files.h"

namespace {

// The start-up steps of the catalogue module, in the program's order.
void StartUp() {
  PrepareTempDir();
  PrepareVideosDir();
  LoadSettings();
  LoadStreams();
}

StrArray KeptAside(const std::string& base) {
  StrArray kept;
  for (const std::string& entry : ListDir(base)) {
    if (FileNamePart(entry).rfind("streams.json.unreadable-", 0) == 0) kept.push_back(entry);
  }
  return kept;
}

std::string ValidObject(const std::string& name) {
  return "{\"name\":\"" + name +
         "\",\"link\":\"https://example.invalid/x\",\"format\":\"ts\",\"fullDur\":true,"
         "\"time\":\" \"}";
}

struct THostileFileCase {
  const char* name;
  std::string (*content)();
};

const THostileFileCase kHostileFiles[] = {
    {"DeeplyNested", [] { return std::string(1000000, '[') + std::string(1000000, ']'); }},
    {"NestedInsideAnObject",
     [] {
       return "[" +
              ValidObject("a").insert(
                  1, "\"x\":" + std::string(5000, '[') + std::string(5000, ']') + ",") +
              "]";
     }},
    {"FiftyMegabytes",
     [] { return "[" + ValidObject("big") + ",{\"name\":\"" + std::string(50 << 20, 'a'); }},
    {"InvalidUtf8", [] { return "[" + ValidObject("bad \xff\xfe \xc0\xaf name") + "]"; }},
    {"LoneSurrogateEscape", [] { return "[" + ValidObject("\\ud800") + "]"; }},
    {"NulBytes", [] { return std::string("[\0\0{\"name\"\0\0", 12); }},
    {"Truncated", [] { return "[" + ValidObject("cut").substr(0, 40); }},
};

class HostileFileTest : public ::testing::TestWithParam<THostileFileCase> {
  TFreshProgramState fresh_;
};

TEST_P(HostileFileTest, StartUpSucceedsAndTheOriginalIsKeptAside) {
  TempBaseDir base;
  const std::string original = GetParam().content();
  WriteAllText(base.Path() + "streams.json", original);

  ASSERT_NO_THROW(StartUp());
  EXPECT_TRUE(Streams.empty());
  EXPECT_TRUE(DirExists(base.Path() + "videos/"));
  const StrArray kept = KeptAside(base.Path());
  ASSERT_EQ(kept.size(), 1u) << "the unreadable file was not kept aside exactly once";
  EXPECT_TRUE(ReadAllText(kept[0]) == original) << "the kept copy differs from the original";

  // The first save replaces streams.json; the kept copy stays as it was.
  ASSERT_NO_THROW(SaveStreams());
  EXPECT_EQ(ReadAllText(StreamsFile()), "[\n]");
  ASSERT_EQ(KeptAside(base.Path()), kept);
  EXPECT_TRUE(ReadAllText(kept[0]) == original);
}

INSTANTIATE_TEST_SUITE_P(Files, HostileFileTest, ::testing::ValuesIn(kHostileFiles), CaseName());

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

struct THostileStream {
  const char* name;
  const char* link;
  const char* format;
  bool linkIsSafe;
};

// Names that climb out of or leave the videos directory, and links streamlink would read as
// options or argument files. The recordings of "/media/" links are real media, so that
// ffmpeg converts the mp4 and mkv ones under the hostile names.
const THostileStream kHostileStreams[] = {
    {"../../outside", "https://example.invalid/media/a", "mp4", true},
    {"/tmp/absolute", "https://example.invalid/media/b", "mkv", true},
    {"a/../../../b", "https://example.invalid/media/c", "mkv", true},
    {"..", "https://example.invalid/media/d", "mp4", true},
    {"{name}/{time}", "https://example.invalid/e", "ts", true},
    {".hidden.tmp.mp4", "https://example.invalid/media/f", "mp4", true},
    {"option link", "-o", "mp4", false},
    {"long option link", "--output=/tmp/kestrola-escape", "mkv", false},
    {"dash link", "-", "ts", false},
    {"argument file link", "@/etc/passwd", "ts", false},
    {"spaced link", "https://example.invalid/g --player-args=x", "ts", false},
};

TEST(HostileStreamsTest, RecordingsStayInTheVideosDirectoryAndNoOptionReachesStreamlink) {
  // The base directory is one level down, so that a file escaping it by ".." still lands in
  // the tree this test inspects.
  TempBaseDir root;
  const TFreshProgramState fresh;
  const std::string base = root.Path() + "base/";
  ASSERT_TRUE(CreateDir(base));
  ASSERT_EQ(::chdir(base.c_str()), 0);
  TStreams hostile;
  std::set<std::string> safeLinks;
  std::size_t conversions = 0;
  for (const THostileStream& h : kHostileStreams) {
    TStream stream;
    stream.name = h.name;
    stream.link = h.link;
    stream.format = h.format;
    stream.fullDur = true;
    stream.time = " ";
    hostile.push_back(stream);
    if (h.linkIsSafe) safeLinks.insert(h.link);
    conversions += h.linkIsSafe && stream.format != "ts";
  }
  WriteAllText(base + "streams.json", StreamsToText(hostile));
  const std::string log = root.Path() + "fake.log";
  const EnvOverride logTo(FakeLogVariable, log);
  const EnvOverride media(FakeMediaVariable, FakeMediaSample());
  const std::uint64_t sampleSize = FileSize(FakeMediaSample());
  ASSERT_TRUE(CreateDir(base + "Dependencies"));
  ASSERT_EQ(::symlink("/usr/bin/ffmpeg", (base + "Dependencies/ffmpeg").c_str()), 0);
  VenvPythonPath = FakeToolPath();

  ASSERT_NO_THROW(StartUp());
  ASSERT_EQ(Streams.size(), hostile.size()) << "a valid hostile catalogue did not load";
  EXPECT_TRUE(KeptAside(base).empty());
  {
    const std::lock_guard<std::recursive_mutex> lock(StreamsLock);
    for (TStream& stream : Streams) StartDownload(stream);
    Tick();
  }
  ASSERT_TRUE(WaitFor([&] { return ReadFakeRuns(log).size() >= safeLinks.size(); }))
      << "the recordings with safe links did not start";
  // Media recordings hold two copies of the sample, so that each conversion has whole media.
  EXPECT_TRUE(WaitFor([&] {
    const auto runs = ReadFakeRuns(log);
    return std::all_of(runs.begin(), runs.end(), [&](const TFakeRun& run) {
      const bool isMedia = run.Link().find("/media/") != std::string::npos;
      return FileExists(run.Output()) && FileSize(run.Output()) >= (isMedia ? 2 * sampleSize : 1);
    });
  })) << "some recording never wrote its file";
  {
    const std::lock_guard<std::recursive_mutex> lock(StreamsLock);
    Tick();  // ends the recordings that never had a process
  }
  StopAllDownloads();  // hands the mp4 and mkv recordings to the remux workers
  WaitForRemuxes();

  const std::vector<TFakeRun> runs = ReadFakeRuns(log);
  std::set<std::string> linksRun;
  const std::string videos = RealPath(base + "videos");
  for (const TFakeRun& run : runs) {
    const std::string link = run.Link();
    EXPECT_NE(link.rfind('-', 0), 0u) << "streamlink was handed the option " << link;
    linksRun.insert(link);
    EXPECT_EQ(RealPath(DirectoryPart(run.Output())), videos)
        << run.Output() << " is not directly in the videos directory";
  }
  EXPECT_EQ(runs.size(), safeLinks.size());
  EXPECT_EQ(linksRun, safeLinks);

  // Every file in the whole tree is one of ours or a recording in videos/, and every mp4 or
  // mkv recording has been replaced by its playable conversion.
  const std::set<std::string> ours = {root.Path() + "fake.log", base + "streams.json",
                                      base + "Dependencies/ffmpeg"};
  std::size_t recordings = 0;
  std::size_t converted = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root.Path())) {
    if (entry.is_directory()) continue;
    const std::string path = entry.path().string();
    if (ours.count(path) != 0) continue;
    EXPECT_EQ(RealPath(entry.path().parent_path().string()), videos)
        << path << " was written outside the videos directory";
    ++recordings;
    if (path.ends_with(".ts")) continue;
    EXPECT_TRUE(IsPlayableConversion(path)) << path << " is not a playable conversion";
    ++converted;
  }
  EXPECT_EQ(recordings, safeLinks.size());
  EXPECT_EQ(converted, conversions);
  ASSERT_EQ(::chdir(root.Path().c_str()), 0);
}

}  // namespace
