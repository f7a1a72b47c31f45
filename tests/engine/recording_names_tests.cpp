// Recordings of streams named in several scripts, started in one pass, each get a file of
// their own that carries their name.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine/FileNames.h"
#include "scheduler_fixture.h"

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

}  // namespace
