// The recording journal: its entry text, the scheduler noting a recording when it starts
// and clearing it once settled, and the settling at start-up of what a killed run left.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/FileNames.h"
#include "engine/Journal.h"
#include "engine/Recordings.h"
#include "engine/Remuxer.h"
#include "scheduler_fixture.h"
#include "support/EnvOverride.h"
#include "support/JournalSupport.h"
#include "support/ProcessSupport.h"
#include "support/TestMedia.h"
#include "util/Directories.h"
#include "util/Files.h"

namespace {

using namespace std::string_literals;

TEST(JournalTextTest, ReadsBackWhatItWritesAndNothingElse) {
  const std::vector<TJournalEntry> files[] = {
      {{"/home/u/app/videos/Late Show 12 Live 2024-03-07 09-05-03.ts", "mp4"}},
      {{"/v/{braces} and\nline break.ts", "mkv"}, {"/v/Новости 2024-03-07 09-05-03.ts", "ts"}},
  };
  for (const std::vector<TJournalEntry>& entries : files) {
    SCOPED_TRACE(entries.front().recording);
    const std::optional<std::vector<TJournalEntry>> read = ParseJournalText(JournalText(entries));
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(read->size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ((*read)[i].recording, entries[i].recording);
      EXPECT_EQ((*read)[i].format, entries[i].format);
    }
  }
  const std::string broken[] = {
      "",
      "kestrola recordings\n",
      "kestrola recordings\nmp4\n",
      "kestrola recordings\nmp4\n/v/a.ts\0mkv\n/v/b.ts"s,  // cut off before its end
      "kestrola recordings\n\n/v/a.ts\0"s,                 // no format
      "kestrola recordings\nmp4\n\0"s,                     // no path
      "something else\nmp4\n/v/a.ts\0"s,
  };
  for (const std::string& text : broken) {
    EXPECT_FALSE(ParseJournalText(text).has_value()) << "[" << text << "]";
  }
}

class JournalTest : public SchedulerFixture {
 protected:
  JournalTest() {
    std::filesystem::create_directory(base.Path() + "Dependencies");
    InstallFakeTool(base.Path() + "Dependencies/ffmpeg");
    // As start-up does: only the holder of the base directory settles its journal.
    EXPECT_EQ(TakeBaseDirLock(), TBaseDirLock::Held);
  }

  std::optional<EnvOverride> convert_{std::in_place, FakeFfmpegVariable, "ok"};
  const std::string ffmpegLog_ = base.Path() + "ffmpeg.log";
  const EnvOverride logTo_{FakeLogVariable, ffmpegLog_};

  bool Noted(const std::string& recording) const { return InJournal(recording); }
  // The journal's files, sorted.
  std::vector<std::string> JournalFiles() const {
    std::vector<std::string> names;
    for (const std::string& entry : ListDir(JournalDir())) names.push_back(FileNamePart(entry));
    std::sort(names.begin(), names.end());
    return names;
  }
};

struct TSettleCase {
  const char* name;
  const char* link;
  const char* format;
  bool byStopDownload;
  bool clearedBeforeWorkerEnds;  // no conversion is queued
};

void PrintTo(const TSettleCase& c, std::ostream* out) { *out << c.name; }

class JournalSettleTest : public JournalTest, public ::testing::WithParamInterface<TSettleCase> {};

TEST_P(JournalSettleTest, ARecordingIsNotedWhileItRunsAndClearedOnceSettled) {
  const TSettleCase& c = GetParam();
  const std::size_t i = Add(c.link, c.format);
  const std::string file = StartRecordingAt(i);
  ASSERT_FALSE(file.empty());
  const std::vector<std::string> files = JournalFiles();
  ASSERT_EQ(files.size(), 1u);
  const std::optional<std::vector<TJournalEntry>> entries =
      ParseJournalText(ReadAllText(JournalDir() + files.front()));
  ASSERT_TRUE(entries.has_value() && entries->size() == 1u)
      << "the running recording is not in the journal";
  EXPECT_EQ(entries->front().recording, file);
  EXPECT_EQ(entries->front().format, c.format);
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(file); }));

  convert_.emplace(FakeFfmpegVariable, "slow");
  EndRecordingAt(i, c.byStopDownload);
  EXPECT_EQ(Noted(file), !c.clearedBeforeWorkerEnds);
  WaitForRemuxes();
  EXPECT_FALSE(Noted(file));
  EXPECT_TRUE(JournalFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Ends, JournalSettleTest,
    ::testing::Values(TSettleCase{"TsAtPass", LiveLink, "ts", false, true},
                      TSettleCase{"Mp4AtPass", LiveLink, "mp4", false, false},
                      TSettleCase{"MkvByStopDownload", LiveLink, "mkv", true, false},
                      TSettleCase{"EmptyAtPass", EmptyLink, "mp4", false, true},
                      TSettleCase{"EmptyByStopDownload", EmptyLink, "mp4", true, true}),
    [](const auto& param) { return std::string(param.param.name); });

// A pass notes all its recordings with one write: one file names every
// one of them before any runs, and it stays until the last of them is settled.
TEST_F(JournalTest, APassNotesAllItsRecordingsInOneFileUntilTheLastIsSettled) {
  std::vector<std::size_t> started;
  for (const char* format : {"mp4", "ts", "mkv"}) {
    started.push_back(Add(LiveLink, format));
    At(started.back()).status = "checking";
  }
  TickOnce();
  const std::vector<std::string> files = JournalFiles();
  ASSERT_EQ(files.size(), 1u) << "one note per pass expected";
  const std::vector<TJournalEntry> noted = ReadJournal();
  ASSERT_EQ(noted.size(), started.size());
  for (std::size_t n = 0; n < started.size(); ++n) {
    EXPECT_EQ(noted[n].recording, At(started[n]).recorder->OutputFile());
    EXPECT_EQ(noted[n].format, At(started[n]).format);
  }

  for (std::size_t n = 0; n < started.size(); ++n) {
    EXPECT_EQ(JournalFiles(), files) << "gone before its last recording was settled";
    EndRecordingAt(started[n], true);
    WaitForRemuxes();
  }
  EXPECT_TRUE(JournalFiles().empty());
}

// What a crash leaves of such a pass is settled at the next start like single notes.
TEST_F(JournalTest, StartUpSettlesTheRecordingsOfAPassLeftByACrash) {
  const std::string empty = videos + "Empty 2024-03-07 09-05-03.ts";
  const std::string recorded = videos + "Recorded 2024-03-07 09-05-03.ts";
  JournalRecordings({{empty, "mp4"}, {recorded, "mkv"}});
  WriteAllText(empty, "");
  WriteAllText(recorded, TinyTransportStream());
  ASSERT_EQ(JournalFiles().size(), 1u);

  ResumeInterruptedRecordings();
  WaitForRemuxes();
  EXPECT_FALSE(FileExists(empty));
  EXPECT_FALSE(FileExists(recorded));
  EXPECT_EQ(FakeConversionPayload(RemuxFinalName(recorded, "mkv")), "converted");
  EXPECT_TRUE(JournalFiles().empty());
}

TEST_F(JournalTest, AFileThatExistsBeforeTheRecordingIsNeverNoted) {
  const std::string stranger = videos + "Late Show 0 2024-03-07 09-05-03.ts";
  WriteAllText(stranger, "not ours");
  JournalRecordings({{stranger, "mp4"}});
  EXPECT_FALSE(Noted(stranger));
  ResumeInterruptedRecordings();
  WaitForRemuxes();
  EXPECT_EQ(ReadAllText(stranger), "not ours");
}

// Start-up calls this with no handler around it: even a working directory removed under the
// running program (getcwd fails) must not throw out of it.
TEST(JournalStartUpTest, SettlingWithoutAWorkingDirectoryReturns) {
  const TTempDir dir;
  const std::string gone = dir.Path() + "gone";
  const std::string report = RunInChild([&] {
    if (!CreateDir(gone) || ::chdir(gone.c_str()) != 0 || ::rmdir(gone.c_str()) != 0) {
      return std::string("cannot prepare");
    }
    ResumeInterruptedRecordings();
    return std::string("returned");
  });
  EXPECT_EQ(report, "returned");
}

// What a killed run leaves: entries noted before streamlink wrote, and files in any state;
// noted by two passes, so in two journal files.
TEST_F(JournalTest, StartUpSettlesEveryRecordingOfTheJournalInTheBackground) {
  const std::string otherDir = base.Path() + "old videos/";
  std::filesystem::create_directory(otherDir);
  const std::string stranger = videos + "Stranger 2024-03-07 09-05-03.ts";
  WriteAllText(stranger, "not ours");
  const std::string strangerTarget = base.Path() + "target.ts";
  WriteAllText(strangerTarget, "not ours either");

  enum class TEnd { Converted, Kept, Deleted, Untouched };
  const struct {
    const char* name;
    const char* dir;
    const char* format;
    const char* content;  // nullptr: no file; "->": a link to strangerTarget
    TEnd end;
    bool secondPass;
  } cases[] = {
      {"Mp4 2024-03-07 09-05-03.ts", "videos", "mp4", "recorded", TEnd::Converted, false},
      {"Mkv 2024-03-07 09-05-03.ts", "old videos", "mkv", "recorded", TEnd::Converted, true},
      {"Ts 2024-03-07 09-05-03.ts", "videos", "ts", "recorded", TEnd::Kept, false},
      {"Old ts 2024-03-07 09-05-03.ts", "videos", "ts", "recorded", TEnd::Kept, true},
      {"Empty 2024-03-07 09-05-03.ts", "videos", "mp4", "", TEnd::Deleted, false},
      {"Old empty 2024-03-07 09-05-03.ts", "videos", "mkv", "", TEnd::Deleted, true},
      {"Missing 2024-03-07 09-05-03.ts", "videos", "mp4", nullptr, TEnd::Deleted, false},
      {"Link 2024-03-07 09-05-03.ts", "videos", "mp4", "->", TEnd::Untouched, false},
      {"Old link 2024-03-07 09-05-03.ts", "videos", "mp4", "->", TEnd::Untouched, true},
  };
  const auto pathOf = [&](const auto& c) {
    return (std::string(c.dir) == "videos" ? videos : otherDir) + c.name;
  };
  std::vector<TJournalEntry> passes[2];
  for (const auto& c : cases) passes[c.secondPass].push_back({pathOf(c), c.format});
  for (const std::vector<TJournalEntry>& pass : passes) JournalRecordings(pass);
  for (const auto& c : cases) {
    if (c.content == nullptr) continue;
    if (std::string(c.content) == "->") {
      ASSERT_EQ(::symlink(strangerTarget.c_str(), pathOf(c).c_str()), 0);
    } else {
      // A recording to convert must be one the scan recognises.
      WriteAllText(pathOf(c), c.end == TEnd::Converted ? TinyTransportStream() : c.content);
    }
  }
  // Conversion temporaries: of the killed run's conversions (they go), of another program's
  // conversion that shares the directory and of a user's file alike in name (they stay).
  const auto tempOf = [&](const auto& c, const char* extension) {
    return DirectoryPart(pathOf(c)) + "." + FileNameNoExt(pathOf(c)) + ".abcdefgh.tmp." + extension;
  };
  const StrArray staleTemps = {tempOf(cases[0], "mp4"), tempOf(cases[1], "mkv")};
  const StrArray othersTemps = {videos + ".Stranger 2024-03-07 09-05-03.qwertyui.tmp.mp4",
                                tempOf(cases[0], "zip"), tempOf(cases[2], "mp4")};
  for (const std::string& temp : staleTemps) WriteAllText(temp, "half a conversion");
  for (const std::string& temp : othersTemps) WriteAllText(temp, "not ours");
  // A leftover of a write of the journal cut off by the kill, and files that are not ours,
  // however like a note they look.
  WriteAllText(JournalDir() + "0123456789abcdef.recs.tmp-abcdefgh", "kestrola rec");
  const std::string recLike = "0123456789abcdef.rec";
  const std::string recLikeText = "kestrola recording\nmp4\n" + stranger + "\n";
  const std::vector<std::string> notOurs = {"notes.txt", recLike, recLike + ".tmp-abcdefgh"};
  for (const std::string& name : notOurs) WriteAllText(JournalDir() + name, recLikeText);
  convert_.emplace(FakeFfmpegVariable, "slow");

  ResumeInterruptedRecordings();
  // The conversions run in the background: start-up is not held up by them.
  EXPECT_TRUE(FileExists(pathOf(cases[0])));
  EXPECT_FALSE(FileExists(videos + "Mp4 2024-03-07 09-05-03.mp4"));
  WaitForRemuxes();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = pathOf(c);
    EXPECT_FALSE(Noted(path));
    switch (c.end) {
      case TEnd::Converted:
        EXPECT_FALSE(FileExists(path));
        EXPECT_EQ(FakeConversionPayload(RemuxFinalName(path, c.format)), "converted");
        break;
      case TEnd::Kept:
        EXPECT_EQ(ReadAllText(path), c.content);
        break;
      case TEnd::Deleted:
        EXPECT_FALSE(FileExists(path));
        break;
      case TEnd::Untouched:
        EXPECT_EQ(ReadAllText(path), "not ours either");
        EXPECT_FALSE(FileExists(RemuxFinalName(path, c.format)));
        break;
    }
  }
  EXPECT_EQ(ReadAllText(stranger), "not ours");
  EXPECT_EQ(ReadAllText(strangerTarget), "not ours either");
  for (const std::string& temp : staleTemps) EXPECT_FALSE(FileExists(temp)) << temp;
  for (const std::string& temp : othersTemps) EXPECT_EQ(ReadAllText(temp), "not ours") << temp;
  std::vector<std::string> left = notOurs;
  std::sort(left.begin(), left.end());
  EXPECT_EQ(JournalFiles(), left);
  for (const std::string& name : notOurs) EXPECT_EQ(ReadAllText(JournalDir() + name), recLikeText);
  EXPECT_EQ(CountRuns(ReadFakeRuns(ffmpegLog_), "ffmpeg"), 2u) << "two conversions expected";
}

}  // namespace

namespace {

// Entries of the directory whose names start with "." (reservations, conversion temporaries).
std::vector<std::string> HiddenNames(const std::string& directory) {
  std::vector<std::string> hidden;
  for (const std::string& entry : ListDir(directory)) {
    const std::string name = FileNamePart(entry);
    if (name.starts_with(".")) hidden.push_back(name);
  }
  return hidden;
}

bool HasMediaExtension(const std::string& name) {
  return name.ends_with(".ts") || name.ends_with(".mp4") || name.ends_with(".mkv");
}

struct TReservationCase {
  const char* name;
  const char* link;
  const char* format;
  bool byStopDownload;
};

void PrintTo(const TReservationCase& c, std::ostream* out) { *out << c.name; }

class ReservationTest : public JournalTest,
                        public ::testing::WithParamInterface<TReservationCase> {};

// From before streamlink starts until the recording is settled, its name is held by one hidden
// file that no player takes for a recording; nothing of it is left afterwards.
TEST_P(ReservationTest, TheNameIsHeldUntilTheRecordingIsSettled) {
  const TReservationCase& c = GetParam();
  const std::size_t i = Add(c.link, c.format);
  const std::string file = StartRecordingAt(i);
  ASSERT_FALSE(file.empty());
  const std::vector<std::string> held = HiddenNames(videos);
  ASSERT_EQ(held.size(), 1u) << "no reservation while the recording runs";
  EXPECT_FALSE(HasMediaExtension(held.front())) << held.front();
  if (std::string(c.link) != OfflineLink) {
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(file); }));
  }

  convert_.emplace(FakeFfmpegVariable, "slow");
  EndRecordingAt(i, c.byStopDownload);
  if (std::string(c.format) != "ts" && std::string(c.link) == LiveLink) {
    EXPECT_TRUE(FileExists(videos + held.front())) << "the name was let go before the conversion";
  }
  WaitForRemuxes();
  EXPECT_TRUE(HiddenNames(videos).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ReservationTest,
    ::testing::Values(TReservationCase{"TsAtPass", LiveLink, "ts", false},
                      TReservationCase{"Mp4AtPass", LiveLink, "mp4", false},
                      TReservationCase{"MkvByStopDownload", LiveLink, "mkv", true},
                      TReservationCase{"EmptyAtPass", EmptyLink, "mp4", false},
                      TReservationCase{"EmptyByStopDownload", EmptyLink, "mp4", true},
                      TReservationCase{"NoFile", OfflineLink, "mp4", false}),
    [](const auto& param) { return std::string(param.param.name); });

// streamlink makes the directories of its output file: a videos directory that has gone (a
// folder deleted, a disk not yet there) is made again and the recording runs.
TEST_F(JournalTest, AMissingVideosDirectoryIsMadeForTheReservation) {
  Settings.videosDir = videos + "gone/deeper/";
  const std::size_t i = Add(LiveLink, "ts");
  const std::string file = StartRecordingAt(i);
  ASSERT_FALSE(file.empty());
  EXPECT_TRUE(file.starts_with(Settings.videosDir)) << file;
  EXPECT_EQ(HiddenNames(Settings.videosDir).size(), 1u);
  EXPECT_TRUE(WaitFor([&] { return HasBytes(file); })) << "the recording never ran";
  EndRecordingAt(i, true);
  EXPECT_TRUE(HiddenNames(Settings.videosDir).empty());
}

// A link put in the place of an ended recording is not the recording: whatever it points at
// is neither converted nor deleted, and the link stays.
TEST_F(JournalTest, ALinkInTheRecordingsPlaceIsNeverFollowed) {
  const struct {
    const char* name;
    const char* target;  // the content of the file the link points at
    bool byStopDownload;
  } cases[] = {
      {"recorded, at a pass", "someone's video", false},
      {"recorded, by StopDownload", "someone's video", true},
      {"empty, at a pass", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t i = Add(LiveLink, "mp4");
    const std::string file = StartRecordingAt(i);
    ASSERT_FALSE(file.empty());
    ASSERT_TRUE(WaitFor([&] { return HasBytes(file); }));
    const std::string target = base.Path() + "target " + std::to_string(i);
    WriteAllText(target, c.target);
    ASSERT_TRUE(DeleteFile(file));
    ASSERT_EQ(::symlink(target.c_str(), file.c_str()), 0);

    EndRecordingAt(i, c.byStopDownload);
    WaitForRemuxes();
    struct stat info{};
    EXPECT_TRUE(::lstat(file.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) << "the link went";
    EXPECT_EQ(ReadAllText(target), c.target);
    EXPECT_FALSE(FileExists(RemuxFinalName(file, "mp4")));
    EXPECT_FALSE(Noted(file));
  }
  EXPECT_EQ(CountRuns(ReadFakeRuns(ffmpegLog_), "ffmpeg"), 0u) << "a link was converted";
}

// A crash leaves the reservations of its recordings; the next start settles each recording
// and lets its name go, and leaves alone a reservation that its journal does not name (another
// program's, recording into the same directory).
TEST_F(JournalTest, StartUpLetsGoTheNamesOfACrashedRun) {
  const std::string kept = videos + "Kept 2024-03-07 09-05-03.ts";
  const std::string converted = videos + "Converted 2024-03-07 09-05-03.ts";
  const std::string missing = videos + "Missing 2024-03-07 09-05-03.ts";
  const std::string others = videos + "Others 2024-03-07 09-05-03.ts";
  JournalRecordings({{kept, "ts"}, {converted, "mp4"}, {missing, "mkv"}});
  WriteAllText(kept, "recorded");
  WriteAllText(converted, TinyTransportStream());
  for (const std::string& recording : {kept, converted, missing, others}) {
    WriteAllText(RecordingReservation(recording), "");
  }

  ResumeInterruptedRecordings();
  WaitForRemuxes();
  EXPECT_EQ(HiddenNames(videos),
            std::vector<std::string>{FileNamePart(RecordingReservation(others))});
  EXPECT_EQ(ReadAllText(kept), "recorded");
  EXPECT_EQ(FakeConversionPayload(RemuxFinalName(converted, "mp4")), "converted");
  EXPECT_TRUE(JournalFiles().empty());
}

// What a crash leaves in a videos directory that another program shares: reservations named
// by this base directory's notes (of reservations made before their recordings were noted, or
// of recordings), some of them this program's and some another's. Only its own go: those that
// hold its base directory, and empty ones where its streamlink cannot have run.
TEST_F(JournalTest, StartUpRemovesOnlyItsOwnReservations) {
  const std::string otherBase = base.Path() + "other base/";
  enum class TNote { Reservations, Recordings };
  const struct {
    const char* name;
    TNote note;
    const char* content;  // of the reservation; nullptr: this base directory
    bool recorded;        // a recording of the name exists
    bool removed;
  } cases[] = {
      {"Ours before its note", TNote::Reservations, nullptr, false, true},
      {"Ours beside a recording", TNote::Reservations, nullptr, true, true},
      {"Unmarked before its note", TNote::Reservations, "", false, true},
      {"Unmarked beside another's recording", TNote::Reservations, "", true, false},
      {"Another's before our note", TNote::Reservations, otherBase.c_str(), false, false},
      {"Ours of a noted recording", TNote::Recordings, nullptr, false, true},
      {"Another's of a noted recording", TNote::Recordings, otherBase.c_str(), false, false},
  };
  std::vector<std::string> reserving;
  std::vector<TJournalEntry> recordings;
  for (const auto& c : cases) {
    const std::string recording = videos + c.name + " 2024-03-07 09-05-03.ts";
    if (c.note == TNote::Reservations) {
      reserving.push_back(recording);
    } else {
      recordings.push_back({recording, "ts"});
    }
  }
  const std::string note = JournalReservations(reserving);
  ASSERT_FALSE(note.empty());
  JournalRecordings(recordings);
  for (const auto& c : cases) {
    const std::string recording = videos + c.name + " 2024-03-07 09-05-03.ts";
    WriteAllText(RecordingReservation(recording), c.content != nullptr ? c.content : base.Path());
    if (c.recorded) WriteAllText(recording, "recorded");
  }

  ResumeInterruptedRecordings();
  WaitForRemuxes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string recording = videos + c.name + " 2024-03-07 09-05-03.ts";
    EXPECT_EQ(FileExists(RecordingReservation(recording)), !c.removed);
    if (c.recorded) {
      EXPECT_EQ(ReadAllText(recording), "recorded");
    }
  }
  EXPECT_TRUE(JournalFiles().empty());
}

// A start that reserves names and is cut off before they are noted leaves one note of them,
// which the pass's note of its recordings replaces.
TEST_F(JournalTest, ThePassesNoteOfItsReservationsGoesOnceItsRecordingsAreNoted) {
  std::vector<std::size_t> started;
  for (int n = 0; n < 3; ++n) {
    started.push_back(Add(LiveLink, "mp4"));
    At(started.back()).status = "checking";
  }
  TickOnce();
  const std::vector<std::string> files = JournalFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files.front().ends_with(".recs")) << files.front();
  for (const std::size_t i : started) {
    const std::string reservation = RecordingReservation(At(i).recorder->OutputFile());
    EXPECT_EQ(ReadAllText(reservation), base.Path()) << "a reservation does not name its base";
  }
}

}  // namespace
