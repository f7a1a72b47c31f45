// Recordings of streams named in several scripts, started in one pass, each get a file of
// their own that carries their name.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "engine/FileNames.h"
#include "scheduler_fixture.h"
#include "support/ProcessSupport.h"
#include "util/Files.h"

namespace {

using StreamsGuard = std::lock_guard<std::recursive_mutex>;

// Refuses an output file that exists, as streamlink does; noclobber makes the check and
// the creation one step, so two starts cannot both win.
constexpr const char* RefusingStreamlink = R"(#!/bin/sh
out=""
while [ $# -gt 0 ]; do
  case "$1" in
    -o) out="$2"; shift ;;
  esac
  shift
done
set -C
printf 'recorded bytes' > "$out" || exit 1
exec sleep 60
)";

class RecordingNamesTest : public SchedulerFixture {
 protected:
  RecordingNamesTest() { WriteExecutable(python, RefusingStreamlink); }

  static void AddNamed(const std::string& name) {
    const StreamsGuard lock(StreamsLock);
    TStream stream;
    stream.name = name;
    stream.link = LiveLink;
    stream.format = "ts";
    stream.time = "01:00:00";
    stream.status = "checking";
    Streams.push_back(std::move(stream));
  }
};

TEST_F(RecordingNamesTest, CyrillicAndCjkNamesStartedInOnePassRecordIntoFilesOfTheirOwn) {
  struct Named {
    const char* name;
    const char* safe;
  };
  // The last two pairs reduce to the same safe name.
  const std::vector<Named> streams = {
      {"Новости", "Новости"}, {"Спорт", "Спорт"}, {"新闻", "新闻"},  {"ニュース", "ニュース"},
      {"新闻!", "新闻"},      {"News!", "News"},  {"News?", "News"},
  };
  for (const Named& s : streams) AddNamed(s.name);
  TickOnce();

  std::vector<std::string> files;
  {
    const StreamsGuard lock(StreamsLock);
    for (std::size_t i = 0; i < streams.size(); ++i) {
      SCOPED_TRACE(streams[i].name);
      ASSERT_EQ(At(i).status, "downloading");
      ASSERT_NE(At(i).recorder, nullptr);
      const std::string file = At(i).recorder->OutputFile();
      EXPECT_TRUE(file.starts_with(videos + streams[i].safe + " ")) << file;
      files.push_back(file);
    }
  }
  EXPECT_EQ(std::set<std::string>(files.begin(), files.end()).size(), files.size())
      << "two recordings share a file";
  for (const std::string& file : files) {
    EXPECT_TRUE(WaitFor([&] { return HasBytes(file); })) << file << " was never written";
  }
  // Every recorder is still alive: none was refused its file.
  const StreamsGuard lock(StreamsLock);
  for (std::size_t i = 0; i < streams.size(); ++i) {
    EXPECT_TRUE(At(i).recorder->IsAlive()) << streams[i].name;
  }
}

// On a file system that counts "News" and "NEWS" as one name (exFAT, as USB disks come), two
// streams of those names started in one pass record into two files, each its own.
TEST_F(RecordingNamesTest, NamesTheFileSystemCountsAsOneGetFilesOfTheirOwn) {
  const std::string disk = base.Path() + "disk/";
  const std::string report = RunInChild([&] {
    TExfatMount exfat;
    const std::string refused = exfat.Enter(base.Path() + "exfat.img", disk);
    if (!refused.empty()) return "skip: " + refused;
    Settings.videosDir = disk;
    AddNamed("News");
    AddNamed("NEWS");
    TickOnce();
    std::vector<std::string> live;
    {
      const StreamsGuard lock(StreamsLock);
      for (std::size_t i = 0; i < Streams.size(); ++i) {
        if (At(i).recorder != nullptr) live.push_back(At(i).recorder->OutputFile());
      }
    }
    const auto recordings = [&] {
      std::size_t written = 0;
      for (const std::string& entry : ListDir(disk)) {
        if (entry.ends_with(".ts") && HasBytes(entry)) ++written;
      }
      return written;
    };
    WaitFor([&] { return recordings() >= 2; }, std::chrono::seconds(5));
    std::string outcome =
        "started " + std::to_string(live.size()) + ", written " + std::to_string(recordings());
    {
      const StreamsGuard lock(StreamsLock);
      for (TStream& stream : Streams) {
        outcome += stream.recorder != nullptr && stream.recorder->IsAlive() ? ", alive" : ", ended";
        StopDownload(stream);
      }
      Streams.clear();
    }
    std::size_t hidden = 0;
    for (const std::string& entry : ListDir(disk)) hidden += FileNamePart(entry).starts_with(".");
    return outcome + ", left hidden " + std::to_string(hidden);
  });
  if (report.starts_with("skip: ")) GTEST_SKIP() << report.substr(6);
  EXPECT_EQ(report, "started 2, written 2, alive, alive, left hidden 0");
}

}  // namespace
