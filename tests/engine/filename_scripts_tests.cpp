// File-safe names in every script, and the choice of a free recording path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "catalogue/Functionality.h"
#include "engine/Downloader.h"
#include "engine/FileNames.h"
#include "support/ProgramState.h"
#include "support/TestSupport.h"
#include "util/Texts.h"
#include "util/Timers.h"

namespace {

using StreamsGuard = std::lock_guard<std::recursive_mutex>;

// FileSafeName takes a whole stream, so the name is put into an otherwise default one; the result
// then depends on the name alone.
std::string SafeNameOf(const std::string& name) {
  TStream stream;
  stream.name = name;
  return FileSafeName(stream);
}

// Every ASCII byte, alone and between letters, gives what the 65 allowed characters give.
TEST(FileSafeNameAscii, EveryAsciiByteIsKeptOrDroppedAsBefore) {
  // Runs from 0x01 to 0x7F; from 0x80 on, a single byte is no longer a complete UTF-8 character.
  // The neighbours show that dropping a byte takes nothing else with it: "a7Z" stays whole, while
  // "a!Z" becomes "aZ".
  for (int byte = 1; byte < 0x80; ++byte) {
    const std::string name = std::string("a") + static_cast<char>(byte) + "Z";
    SCOPED_TRACE(byte);
    EXPECT_EQ(SafeNameOf(name), KeepChars(name, FileSafeChars));
  }
}

// One name and the exact bytes expected from it. The label becomes part of the test's name, so it
// must be unique and hold only letters, digits and underscores.
struct TScriptCase {
  const char* label;
  const char* name;
  const char* safe;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failure would print the struct as raw bytes.
void PrintTo(const TScriptCase& c, std::ostream* out) { *out << c.label; }

class FileSafeNameScripts : public testing::TestWithParam<TScriptCase> {};

// The comparison is byte for byte, so no Unicode normalization may happen: the precomposed é and
// the e with a combining accent must each come back in the form they went in.
TEST_P(FileSafeNameScripts, KeepsLettersMarksAndDigitsOfEveryScript) {
  EXPECT_EQ(SafeNameOf(GetParam().name), GetParam().safe);
}

// Some literals are split because a hex escape swallows every hex digit after it: "\xa0B" would be
// read as one oversized escape, not as a byte and a B. The malformed cases fix how much is
// dropped: 0xE6 announces a three-byte character, but when an A follows, only the 0xE6 goes and
// the A stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileSafeNameScripts,
    testing::Values(
        TScriptCase{"Cyrillic", "Новости!", "Новости"},
        TScriptCase{"CyrillicWithAscii", "Спорт 24/7", "Спорт 247"},
        TScriptCase{"CyrillicInGuillemets", "«Спорт»", "Спорт"},
        TScriptCase{"Chinese", "新闻联播：直播", "新闻联播直播"},
        TScriptCase{"JapaneseKanaWithProlongedSoundMark", "ニュース・ライブ", "ニュースライブ"},
        TScriptCase{"Korean", "뉴스 9", "뉴스 9"}, TScriptCase{"Greek", "Ειδήσεις", "Ειδήσεις"},
        TScriptCase{"Arabic", "أخبار ٢٤", "أخبار ٢٤"}, TScriptCase{"Hebrew", "חדשות", "חדשות"},
        TScriptCase{"DevanagariVowelSignsAndVirama", "हिन्दी समाचार", "हिन्दी समाचार"},
        TScriptCase{"ThaiCombiningVowels", "ข่าวค่ำ", "ข่าวค่ำ"},
        TScriptCase{"LatinPrecomposedAccent", "Caf\xc3\xa9", "Caf\xc3\xa9"},
        TScriptCase{"LatinCombiningAccent", "Cafe\xcc\x81", "Cafe\xcc\x81"},
        TScriptCase{"FullwidthDigits", "第１２回", "第１２回"},
        TScriptCase{"EmojiDropped", "Live \xf0\x9f\x94\xb4", "Live "},
        TScriptCase{"CurrencyAndDashDropped", "Show \xe2\x80\x94 5\xe2\x82\xac", "Show  5"},
        TScriptCase{"NoBreakSpaceDropped",
                    "A\xc2\xa0"
                    "B",
                    "AB"},
        TScriptCase{"BidiOverrideDropped",
                    "\xe2\x80\xae"
                    "abc",
                    "abc"},
        TScriptCase{"ZeroWidthSpaceDropped",
                    "A\xe2\x80\x8b"
                    "B",
                    "AB"},
        TScriptCase{"StrayBytesDroppedAlone", "\xff\xfeНовости", "Новости"},
        TScriptCase{"CutSequenceDropped", "Н\xd0", "Н"},
        TScriptCase{"LeadWithoutContinuationKeepsNextCharacter",
                    "\xe6"
                    "A",
                    "A"},
        TScriptCase{"OverlongSlashDropped",
                    "a\xc0\xaf"
                    "b",
                    "ab"},
        TScriptCase{"EncodedSurrogateDropped",
                    "a\xed\xa0\x80"
                    "b",
                    "ab"},
        TScriptCase{"BeyondUnicodeDropped",
                    "a\xf4\x90\x80\x80"
                    "b",
                    "ab"},
        TScriptCase{"OnlySymbols", "★☆♪", ""}),
    [](const testing::TestParamInfo<TScriptCase>& testInfo) {
      return std::string(testInfo.param.label);
    });

// The argument is a code point, not a UTF-8 byte. The probes lie just below and on the first
// entry, inside later ranges, and at 0x10FFFF, the highest code point Unicode has, where the
// answer must be no.
TEST(IsNameLetter, EdgesOfTheTable) {
  EXPECT_FALSE(IsNameLetter(0x00A9));  // ©
  EXPECT_TRUE(IsNameLetter(0x00AA));   // ª, the first entry
  EXPECT_TRUE(IsNameLetter(0x0410));   // А
  EXPECT_TRUE(IsNameLetter(0x4E00));   // 一
  EXPECT_TRUE(IsNameLetter(0x20000));  // 𠀀, beyond the basic plane
  EXPECT_FALSE(IsNameLetter(0x3000));  // ideographic space
  EXPECT_FALSE(IsNameLetter(0x10FFFF));
}

// A videos directory of its own; the stem is the name without ".ts" that the clock gives
// now, read again until the second did not change meanwhile.
class FreeRecordingPathTest : public testing::Test {
 protected:
  // The directory has to exist before a test starts, since Touch would otherwise fail silently and
  // Entries would throw. Style 0 gives a date of fixed width, which LongNameTest relies on when it
  // cuts the time off a file name.
  void SetUp() override {
    std::filesystem::create_directory(videos);
    Settings.videosDir = videos;
    Settings.dateFormat = 0;
  }

  // Runs prepare(stem) and then RecordingFileName, within one second of the clock; answers
  // the stem and the chosen file.
  template <typename Prepare>
  std::pair<std::string, std::string> ChooseAfter(const TStream& stream, Prepare prepare) {
    // An equal stem before and after means that the files were prepared for the same second in
    // which the name was chosen. If the clock went from 09-05-03 to 09-05-04 in between, the
    // prepared files would no longer conflict and plain ".ts" would wrongly look like the answer.
    for (int attempt = 0; attempt < 20; ++attempt) {
      const std::string stem = Stem(stream);
      prepare(stem);
      const std::string file = RecordingFileName(stream);
      if (Stem(stream) == stem) return {stem, file};
      // Files made for the past second would be counted by Entries, so the next attempt starts
      // empty. As prepare may run several times, it must also reset whatever it changes outside
      // this directory.
      std::filesystem::remove_all(videos);
      std::filesystem::create_directory(videos);
    }
    ADD_FAILURE() << "the clock never stood still for a second";
    return {};
  }
  // Follows Settings.videosDir, so it also works for a relative directory. It does not shorten
  // long names, which is why LongNameTest uses only the chosen file and not the stem.
  std::string Stem(const TStream& stream) const {
    return Settings.videosDir + FileSafeName(stream) + " " +
           DateTimeText(NowFullTime(), Settings.dateFormat);
  }
  // The order is whatever the file system gives, so callers should compare only the number of
  // entries unless they sort them.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(videos)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
  static void Touch(const std::string& path) { std::ofstream(path) << "taken"; }

  // Must be declared before videos, whose initializer reads its path; members are initialized in
  // declaration order.
  TempBaseDir base;
  TFreshProgramState fresh;
  const std::string videos = base.Path() + "videos/";
};

struct TTakenCase {
  const char* label;
  std::vector<std::string> taken;  // suffixes of the stem that exist beforehand
  const char* format;
  const char* chosen;  // suffix of the stem that is chosen
};

void PrintTo(const TTakenCase& c, std::ostream* out) { *out << c.label; }

class FreeRecordingPathCases : public FreeRecordingPathTest,
                               public testing::WithParamInterface<TTakenCase> {};

// Choosing must leave the disk as it was: the chosen file does not exist yet, and the number of
// entries is still the number prepared.
TEST_P(FreeRecordingPathCases, ChoosesTheFirstNameNoFileUses) {
  const TTakenCase& c = GetParam();
  TStream stream;
  stream.name = "Новости";
  stream.format = c.format;
  const auto [stem, file] = ChooseAfter(stream, [&](const std::string& s) {
    for (const std::string& suffix : c.taken) Touch(s + suffix);
  });
  EXPECT_EQ(file, stem + c.chosen);
  EXPECT_FALSE(std::filesystem::exists(file)) << "the chosen file was created";
  EXPECT_EQ(Entries().size(), c.taken.size());
}

// A number is free only when no .ts, .mp4, .mkv or file in the stream's own format has it, and
// counting starts at 2. In SeveralTaken, .ts blocks the plain name, " (2).mp4" blocks 2 and "
// (3).ts" blocks 3, which leaves " (4).ts". The lowest free number wins, so GapIsUsed gets 2
// although 3 is taken.
INSTANTIATE_TEST_SUITE_P(
    Cases, FreeRecordingPathCases,
    testing::Values(TTakenCase{"NothingTaken", {}, "mp4", ".ts"},
                    TTakenCase{"OtherExtensionIsNoConflict", {".txt", ".ts.part"}, "mp4", ".ts"},
                    TTakenCase{"RecordingExists", {".ts"}, "ts", " (2).ts"},
                    TTakenCase{"ConvertedMp4Exists", {".mp4"}, "ts", " (2).ts"},
                    TTakenCase{"ConvertedMkvExists", {".mkv"}, "mp4", " (2).ts"},
                    TTakenCase{
                        "ConversionInTheStreamsOwnFormatExists", {".webm"}, "webm", " (2).ts"},
                    TTakenCase{"SeveralTaken", {".ts", " (2).mp4", " (3).ts"}, "mp4", " (4).ts"},
                    TTakenCase{"GapIsUsed", {".ts", " (3).ts"}, "mp4", " (2).ts"}),
    [](const testing::TestParamInfo<TTakenCase>& testInfo) {
      return std::string(testInfo.param.label);
    });

// A check that follows symbolic links would report the dangling one as absent and choose "
// (2).ts"; the link itself has to count as taken.
TEST_F(FreeRecordingPathTest, DirectoryAndDanglingLinkTakeTheName) {
  TStream stream;
  stream.name = "新闻";
  const auto [stem, file] = ChooseAfter(stream, [](const std::string& s) {
    std::filesystem::create_directory(s + ".ts");
    std::filesystem::create_symlink(s + " nowhere", s + " (2).ts");
  });
  EXPECT_EQ(file, stem + " (3).ts");
}

// A recording that has started but has not written its file yet still holds its name, also
// when the videos directory is given relative to the working directory.
TEST_F(FreeRecordingPathTest, LiveRecorderOutputTakesTheName) {
  for (const char* directory : {"", "./videos/"}) {
    SCOPED_TRACE(directory);
    // Set before the stem is read, so that the stem, the recorder's output and the chosen file
    // share the relative prefix.
    if (*directory != '\0') Settings.videosDir = directory;
    TStream stream;
    stream.name = "Спорт";
    const auto [stem, file] = ChooseAfter(stream, [&](const std::string& s) {
      const StreamsGuard lock(StreamsLock);
      // Removes the recorder of an earlier attempt or of the previous directory, whose output
      // carries an outdated stem.
      Streams.clear();
      TStream live;
      // Differs from the name of the tested stream, so the conflict can come only from the
      // recorder's output path.
      live.name = "Спорт!";
      live.recorder = std::make_unique<TDownloader>("http://127.0.0.1/x", s + ".ts", 720, 0, 60);
      Streams.push_back(std::move(live));
    });
    EXPECT_EQ(file, stem + " (2).ts");
    // With no file on disk, only the entry in Streams can have pushed the choice to " (2)".
    EXPECT_TRUE(Entries().empty());
  }
}

// Long names: each file of the recording (its .ts, the hidden temporary and the result of a
// conversion) must be creatable, so the name part is cut by whole characters; names that fit
// keep every character.
struct TLongCase {
  const char* label;
  std::string name;
  const char* format;
  bool cut;
};

void PrintTo(const TLongCase& c, std::ostream* out) { *out << c.label; }

std::string Repeat(const std::string& text, int times) {
  std::string result;
  for (int i = 0; i < times; ++i) result += text;
  return result;
}

class LongNameTest : public FreeRecordingPathTest, public testing::WithParamInterface<TLongCase> {};

TEST_P(LongNameTest, EveryFileOfTheRecordingCanBeCreated) {
  const TLongCase& c = GetParam();
  TStream stream;
  stream.name = c.name;
  stream.format = c.format;
  const std::string safe = FileSafeName(stream);
  const std::string file = ChooseAfter(stream, [](const std::string&) {}).second;
  ASSERT_TRUE(file.starts_with(videos)) << file;
  const std::string fileName = file.substr(videos.size());
  // 23 bytes: a space, ten for the date, a space, eight for the time and three for ".ts". This
  // holds because the directory is empty, so no " (2)" is added.
  const std::size_t timeAndExtension = std::string(" 2024-03-07 09-05-03.ts").size();
  ASSERT_GE(fileName.size(), timeAndExtension);
  const std::string kept = fileName.substr(0, fileName.size() - timeAndExtension);
  EXPECT_TRUE(safe.starts_with(kept)) << fileName;
  // The kept part is shorter than the safe name exactly when the case expects a cut.
  EXPECT_EQ(kept == safe, !c.cut) << fileName;
  // Whole characters: what is kept is its own safe name again.
  TStream keptStream;
  keptStream.name = kept;
  EXPECT_EQ(FileSafeName(keptStream), kept);

  const std::string stemName = fileName.substr(0, fileName.size() - 3);
  std::vector<std::string> names = {fileName};
  if (std::string(c.format) != "ts") {
    names.push_back(stemName + "." + c.format);
    // The longest of the three names, so it sets the limit for a converted recording: for mkv it
    // adds 18 bytes to the stem.
    names.push_back("." + stemName + ".abcdefgh.tmp." + c.format);
  }
  for (const std::string& name : names) {
    // Creating the files lets the file system judge their length in bytes; O_EXCL also makes a
    // name that already exists fail.
    const int fd = ::open((videos + name).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << name << ": " << std::strerror(errno);
    if (fd >= 0) ::close(fd);
  }
}

// With the 23 bytes of time and extension, 232 letters make 255, the usual Linux limit for one
// name. The same 232 letters must be cut for mkv, whose temporary name needs 38 bytes besides the
// name. Multi-byte characters reach the limit sooner: 100 CJK characters are already 300 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, LongNameTest,
    testing::Values(TLongCase{"ShortCyrillicStaysWhole", "Новости", "mp4", false},
                    TLongCase{"LongestAsciiForTsStaysWhole", Repeat("a", 232), "ts", false},
                    TLongCase{"AsciiTooLongForTheConversion", Repeat("a", 232), "mkv", true},
                    TLongCase{"AsciiTooLongForAnyFile", Repeat("b", 300), "ts", true},
                    TLongCase{"HundredCjkCharacters", Repeat("新", 100), "mp4", true},
                    TLongCase{"FourByteCharacters", Repeat("\xf0\xa0\x80\x80", 70), "mkv", true},
                    TLongCase{"CyrillicWithMarks", Repeat("й\xcc\x86", 60), "ts", true}),
    [](const testing::TestParamInfo<TLongCase>& testInfo) {
      return std::string(testInfo.param.label);
    });

}  // namespace
