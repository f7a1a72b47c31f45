// The user's files survive the faults of real desktops: a streams.json or settings.txt that
// cannot be read is kept (moved aside, or left alone when even that fails), and a save
// keeps a link, the mode and the owner that the user gave the file.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <system_error>

#include "catalogue/Functionality.h"
#include "support/ProcessSupport.h"
#include "support/ProgramState.h"
#include "support/StreamBuilders.h"
#include "support/TestSupport.h"
#include "util/Directories.h"
#include "util/Files.h"

namespace {

constexpr uid_t kNobody = 65534;

std::string Get(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Put(const std::string& path, const std::string& content, mode_t mode) {
  {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

struct stat LinkInfo(const std::string& path) {
  struct stat info{};
  lstat(path.c_str(), &info);
  return info;
}

// Runs the body in a forked child as the ordinary user "nobody" (the tests run as root in
// CI, where no permission would ever be refused) and answers what it reported. Run as an
// ordinary user already, the child keeps its user.
std::string AsOrdinaryUser(const std::function<std::string()>& body) {
  int ends[2];
  if (pipe(ends) != 0) return "no pipe";
  const pid_t child = fork();
  if (child == 0) {
    close(ends[0]);
    std::string report;
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
         setresuid(kNobody, kNobody, kNobody) != 0)) {
      report = "could not drop privileges";
    } else {
      try {
        report = body();
      } catch (const std::exception& error) {
        report = std::string("exception: ") + error.what();
      }
    }
    [[maybe_unused]] const ssize_t written = write(ends[1], report.data(), report.size());
    _exit(0);
  }
  close(ends[1]);
  std::string report;
  char buffer[512];
  for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) > 0;) report.append(buffer, got);
  close(ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return report;
}

class DataSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings = DefaultSettings();
    if (geteuid() != 0) {
      GTEST_SKIP() << "needs root: the files are made root's so that the ordinary user "
                      "\"nobody\" cannot read them";
    }
    // Ordinary users may create and rename entries here, as in their own folder.
    ASSERT_EQ(chmod(base_.Path().c_str(), 0777), 0);
  }

  // Paths of the copies kept beside the file.
  StrArray Kept(const std::string& fileName) const {
    StrArray kept;
    for (const std::string& entry : ListDir(base_.Path())) {
      if (FileNamePart(entry.back() == '/' ? entry.substr(0, entry.size() - 1) : entry)
              .rfind(fileName + ".unreadable-", 0) == 0) {
        kept.push_back(entry);
      }
    }
    return kept;
  }

  TempBaseDir base_;
  TFreshProgramState fresh_;
};

// ---- a file that exists but cannot be read --------------------------------------------------

TEST_F(DataSafetyTest, UnreadableCatalogueIsMovedAsideAndTheSaveWritesANewOne) {
  const std::string original = ReadAllText(KESTROLA_FIXTURES_DIR "/catalogue/two_streams.json");
  Put(StreamsFile(), original, 0600);  // root's, so nobody cannot read it
  const std::string report = AsOrdinaryUser([] {
    LoadStreams();
    std::string said = "loaded " + std::to_string(Streams.size()) + "\n";
    Streams = {MakeStream("new one")};
    SaveStreams();
    return said + "saved\n";
  });
  EXPECT_EQ(report, "loaded 0\nsaved\n");
  const StrArray kept = Kept("streams.json");
  ASSERT_EQ(kept.size(), 1u) << "the unreadable catalogue was not kept";
  EXPECT_EQ(Get(kept[0]), original);
  EXPECT_EQ(LinkInfo(kept[0]).st_mode & 0777, 0600u) << "moved, not copied";
  EXPECT_EQ(Get(StreamsFile()), StreamsToText({MakeStream("new one")}));
}

TEST_F(DataSafetyTest, UnreadableSettingsAreMovedAsideOnlyWhenSaved) {
  const std::string original = base_.Path() + "\n1\n1080\n360\n60";
  Put(SettingsFile(), original, 0600);
  const std::string report = AsOrdinaryUser([this] {
    LoadSettings();
    std::string said = Settings.videosDir == DefaultVideosDir() ? "defaults\n" : "other\n";
    said += std::to_string(Kept("settings.txt").size()) + " kept before the save\n";
    if (!ApplySettings(base_.Path(), 2, 720, 0, 30)) said += "refused\n";
    return said;
  });
  EXPECT_EQ(report, "defaults\n0 kept before the save\n");
  const StrArray kept = Kept("settings.txt");
  ASSERT_EQ(kept.size(), 1u) << "the unreadable settings were not kept";
  EXPECT_EQ(Get(kept[0]), original);
  EXPECT_EQ(Get(SettingsFile()), base_.Path() + "\n2\n720\n0\n30");
}

// The file cannot even be moved (a sticky folder that is not ours, as /tmp is): every save
// of the run refuses, with the reason, and the file stays as it was.
TEST_F(DataSafetyTest, UnreadableFileThatCannotBeMovedIsNeverReplaced) {
  ASSERT_EQ(chmod(base_.Path().c_str(), 01777), 0);
  const std::string catalogue = "[ {\"name\": \"mine\"} ]";
  const std::string settings = "/somewhere/\n0\n720\n0\n60";
  Put(StreamsFile(), catalogue, 0600);
  Put(SettingsFile(), settings, 0600);
  const std::string report = AsOrdinaryUser([] {
    std::string said;
    LoadStreams();
    LoadSettings();
    Streams = {MakeStream("new one")};
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        SaveStreams();
        said += "streams saved\n";
      } catch (const std::system_error& error) {
        said += error.code() == std::errc::permission_denied ? "streams refused\n" : error.what();
      }
    }
    try {
      SaveSettings();
      said += "settings saved\n";
    } catch (const std::system_error& error) {
      said += error.code() == std::errc::permission_denied ? "settings refused\n" : error.what();
    }
    return said;
  });
  EXPECT_EQ(report, "streams refused\nstreams refused\nsettings refused\n");
  EXPECT_EQ(Get(StreamsFile()), catalogue);
  EXPECT_EQ(Get(SettingsFile()), settings);
  EXPECT_TRUE(Kept("streams.json").empty());
}

// A directory where the file should be: no read of it succeeds; it is moved aside whole.
TEST_F(DataSafetyTest, DirectoryInThePlaceOfTheCatalogueIsMovedAside) {
  ASSERT_TRUE(CreateDir(StreamsFile()));
  Put(StreamsFile() + "/inside", "user data", 0644);
  LoadStreams();
  EXPECT_TRUE(Streams.empty());
  Streams = {MakeStream("new one")};
  ASSERT_NO_THROW(SaveStreams());
  const StrArray kept = Kept("streams.json");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(Get(kept[0] + "inside"), "user data");
  EXPECT_EQ(Get(StreamsFile()), StreamsToText({MakeStream("new one")}));
}

TEST_F(DataSafetyTest, CopyOfAnUnparseableCatalogueIsNoMoreReadableThanTheOriginal) {
  Put(StreamsFile(), "{ private, and not a catalogue", 0600);
  LoadStreams();
  const StrArray kept = Kept("streams.json");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(LinkInfo(kept[0]).st_mode & 0777, 0600u);
}

// Text after the end of the document, after a NUL byte too, makes the file no catalogue:
// nothing of it may be dropped by the next save.
TEST_F(DataSafetyTest, TextAfterTheDocumentIsKeptAside) {
  const std::string original = ReadAllText(KESTROLA_FIXTURES_DIR "/catalogue/two_streams.json") +
                               std::string(1, '\0') + "{\"more\": \"streams\"}";
  Put(StreamsFile(), original, 0644);
  LoadStreams();
  EXPECT_TRUE(Streams.empty());
  Streams = {MakeStream("new one")};
  ASSERT_NO_THROW(SaveStreams());
  const StrArray kept = Kept("streams.json");
  ASSERT_EQ(kept.size(), 1u) << "no copy of the catalogue was kept";
  EXPECT_EQ(Get(kept[0]), original);
}

// No room for a copy at start-up (a full disk): the file itself is moved aside, which takes
// no room, so that a save made once there is room again cannot drop its bytes.
TEST_F(DataSafetyTest, CatalogueThatCannotBeCopiedOnAFullDiskIsMovedAside) {
  const std::string original = "[ {\"name\": \"a catalogue of a newer version\"} ]";
  const auto report = ParseReport(RunInChild([&] {
    const std::string reason = EnterSmallTmpfs(base_.Path() + "mnt", "64k");
    if (!reason.empty()) return "skip=" + reason;
    WriteAllText(StreamsFile(), original);
    // Fill the file system to its last byte.
    const std::string filler = BaseDir() + "filler";
    {
      std::ofstream out(filler, std::ios::binary);
      const std::string block(4096, 'f');
      while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) out.flush();
    }
    LoadStreams();
    DeleteFile(filler);  // room again, as when the user has cleaned up
    Streams = {MakeStream("new one")};
    std::string said;
    try {
      SaveStreams();
      said += "saved=1\n";
    } catch (const std::system_error& error) {
      said += std::string("saved=") + error.what() + "\n";
    }
    StrArray kept;
    for (const std::string& entry : ListDir(BaseDir())) {
      if (FileNamePart(entry).rfind("streams.json.unreadable-", 0) == 0) kept.push_back(entry);
    }
    said += "kept=" + std::to_string(kept.size()) + "\n";
    if (kept.size() == 1)
      said += std::string("same=") + (Get(kept[0]) == original ? "1" : "0") + "\n";
    said += std::string("new=") +
            (Get(StreamsFile()) == StreamsToText({MakeStream("new one")}) ? "1" : "0") + "\n";
    return said;
  }));
  if (report.count("skip") != 0) GTEST_SKIP() << "no private tmpfs here: " << report.at("skip");
  ASSERT_EQ(report.count("kept"), 1u) << "the child reported nothing usable";
  EXPECT_EQ(report.at("kept"), "1") << "the catalogue's bytes were dropped";
  EXPECT_EQ(report.count("same") ? report.at("same") : "", "1");
  EXPECT_EQ(report.at("saved"), "1");
  EXPECT_EQ(report.at("new"), "1");
}

// ---- what the user set up survives a save ---------------------------------------------------

struct SavedFile {
  const char* name;
  std::function<std::string()> path;
  std::function<void()> save;
  std::function<std::string()> expected;
};

void PrintTo(const SavedFile& c, std::ostream* out) { *out << c.name; }

class SaveKeepsSetupTest : public DataSafetyTest,
                           public ::testing::WithParamInterface<SavedFile> {};

TEST_P(SaveKeepsSetupTest, LinkStaysALinkAndItsTargetIsUpdated) {
  const SavedFile& c = GetParam();
  ASSERT_TRUE(CreateDir(base_.Path() + "synced"));
  const std::string target = base_.Path() + "synced/my " + c.name;
  Put(target, "old", 0644);
  // Relative, as "ln -s synced/..." makes it.
  ASSERT_EQ(symlink(("synced/my " + std::string(c.name)).c_str(), c.path().c_str()), 0);
  c.save();
  EXPECT_TRUE(S_ISLNK(LinkInfo(c.path()).st_mode)) << "the link was replaced by a file";
  EXPECT_EQ(Get(target), c.expected());
  StrArray entries = ListDir(base_.Path() + "synced");
  EXPECT_EQ(entries, StrArray{target}) << "a temporary was left behind";
}

TEST_P(SaveKeepsSetupTest, PrivateModeAndOwnerAreKept) {
  const SavedFile& c = GetParam();
  Put(c.path(), "old", 0600);
  ASSERT_EQ(chown(c.path().c_str(), kNobody, kNobody), 0);
  c.save();
  const struct stat info = LinkInfo(c.path());
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_uid, kNobody);
  EXPECT_EQ(info.st_gid, kNobody);
  EXPECT_EQ(Get(c.path()), c.expected());
}

TEST_P(SaveKeepsSetupTest, NewFileGetsTheUsualMode) {
  const SavedFile& c = GetParam();
  const mode_t old = umask(022);
  c.save();
  umask(old);
  EXPECT_EQ(LinkInfo(c.path()).st_mode & 07777, 0644u);
}

INSTANTIATE_TEST_SUITE_P(
    Files, SaveKeepsSetupTest,
    ::testing::Values(SavedFile{"streams.json", StreamsFile,
                                [] {
                                  Streams = {MakeStream("kept")};
                                  SaveStreams();
                                },
                                [] { return StreamsToText({MakeStream("kept")}); }},
                      SavedFile{"settings.txt", SettingsFile, SaveSettings,
                                [] { return SettingsToText(DefaultSettings()); }}),
    [](const ::testing::TestParamInfo<SavedFile>& testInfo) {
      return std::string(testInfo.param.name) == "streams.json" ? "Streams" : "Settings";
    });

}  // namespace
