// settings.txt: its exact bytes, the fall-backs when reading it, and ApplySettings (the
// settings dialog's path).
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "catalogue/Functionality.h"
#include "support/ProgramState.h"
#include "support/TestSupport.h"
#include "util/Files.h"

namespace {

// Follows settings between three forms: the TSettings value, its text and the file on disk, with
// the global Settings as the place where loading and applying leave their result. Parsing cases go
// through ParseSettings directly and then through a file and LoadSettings, so both routes must
// agree. Applying cases check the return value and the message, and one of their tests also checks
// Settings and whether a file appeared. Comparisons go field by field through this helper, so a
// failure shows which setting differs.
void ExpectSettingsEqual(const TSettings& actual, const TSettings& expected) {
  EXPECT_EQ(actual.videosDir, expected.videosDir);
  EXPECT_EQ(actual.dateFormat, expected.dateFormat);
  EXPECT_EQ(actual.maxResolution, expected.maxResolution);
  EXPECT_EQ(actual.minResolution, expected.minResolution);
  EXPECT_EQ(actual.streamTimeout, expected.streamTimeout);
}

// Each test runs in its own base directory, with the program's state fresh around it.
class SettingsTest : public ::testing::Test {
 protected:
  // The path comes back without a closing slash. Tests rely on this when they expect ApplySettings
  // to add one and ParseSettings to add none.
  std::string MakeDir(const std::string& name) const {
    const std::string path = base_.Path() + name;
    EXPECT_TRUE(CreateDir(path)) << path;
    return path;
  }

  // Declared before fresh_ so that it is destroyed after it, and the directory outlives the reset
  // of the program's state.
  TempBaseDir base_{true};
  TFreshProgramState fresh_;
};

TEST(SettingsToTextTest, FiveLinesWithoutTrailingLineFeed) {
  EXPECT_EQ(SettingsToText(TSettings{"/home/user/videos/", 0, 720, 0, 86400}),
            "/home/user/videos/\n0\n720\n0\n86400");
  // The literal is split because a hex escape takes every hex digit that follows: unsplit, the "c"
  // would become part of the escape. The smallest 32-bit value is written as a subtraction because
  // 2147483648 does not fit an int before the minus sign is applied.
  EXPECT_EQ(SettingsToText(TSettings{"/r\xc3\xa9"
                                     "c",
                                     -3, 2160, -2147483647 - 1, 2147483647}),
            "/r\xc3\xa9"
            "c\n-3\n2160\n-2147483648\n2147483647");
}

TEST_F(SettingsTest, WithoutFileTheDefaultsAreLoadedAndNothingIsWritten) {
  EXPECT_EQ(SettingsFile(), base_.Path() + "settings.txt");
  LoadSettings();
  ExpectSettingsEqual(Settings, TSettings{base_.Path() + "videos/", 0, 720, 0, 86400});
  ExpectSettingsEqual(DefaultSettings(), Settings);
  EXPECT_FALSE(FileExists(SettingsFile()));
}

TEST_F(SettingsTest, AppliedSettingsSaveAndLoadBack) {
  const std::string dir = MakeDir("rec\xc3\xa9");
  ASSERT_TRUE(ApplySettings(dir, 3, 1080, 480, 90));
  const std::string text = ReadAllText(SettingsFile());
  EXPECT_EQ(text, dir + "/\n3\n1080\n480\n90");
  // Wipes the values ApplySettings left in memory, so that the comparison below can pass only with
  // what LoadSettings read from the file.
  Settings = TSettings{};
  LoadSettings();
  ExpectSettingsEqual(Settings, TSettings{dir + "/", 3, 1080, 480, 90});
}

struct ParseCase {
  const char* label;
  std::string text;    // "DIR" stands for an existing directory
  TSettings expected;  // "DIR" likewise; "DEFAULT" for the default videos directory
  // Failures name the case, not its bytes.
  friend void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.label; }
};

class ParseSettingsTest : public SettingsTest, public ::testing::WithParamInterface<ParseCase> {
 protected:
  std::string Expand(std::string text, const std::string& dir) const {
    for (const auto& [token, value] :
         {std::pair<std::string, std::string>{"DIR", dir}, {"DEFAULT", DefaultVideosDir()}}) {
      // The search resumes behind the inserted value, so a path that itself contains the token is
      // not expanded again, which could loop forever. With "/t/rec" for DIR, "DIR/gone" becomes
      // "/t/rec/gone" and the next search starts at 6.
      for (std::size_t at = text.find(token); at != std::string::npos;
           at = text.find(token, at + value.size())) {
        text.replace(at, token.size(), value);
      }
    }
    return text;
  }
};

TEST_P(ParseSettingsTest, FallsBackLineByLine) {
  const std::string dir = MakeDir("rec");  // no trailing "/": kept exactly as written
  const ParseCase& c = GetParam();
  TSettings expected = c.expected;
  expected.videosDir = Expand(expected.videosDir, dir);
  ExpectSettingsEqual(ParseSettings(Expand(c.text, dir)), expected);

  // The same text now goes through the file. For FileNotDir this also changes the situation: its
  // first line names settings.txt, which did not exist during the direct parse and is a regular
  // file now. Both must give the defaults.
  WriteAllText(SettingsFile(), Expand(c.text, dir));
  LoadSettings();
  ExpectSettingsEqual(Settings, expected);
}

// Two kinds of fall-back show here. Fewer than five lines, or a first line that is no existing
// directory, gives up the whole file, even if the numbers are good. After a good directory each
// number stands alone: an empty third line gives 720 while 2, 360 and 120 are kept. A number is
// cut after eight characters, so 123456789 reads as 12345678. A lone minus reads as 0 and not as
// the default, while a plus sign, a blank, a point or a letter brings the default.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseSettingsTest,
    ::testing::Values(
        ParseCase{"AllValid", "DIR\n2\n1080\n360\n120", {"DIR", 2, 1080, 360, 120}},
        ParseCase{"TrailingLineFeed", "DIR\n2\n1080\n360\n120\n", {"DIR", 2, 1080, 360, 120}},
        ParseCase{"ExtraLinesIgnored", "DIR\n1\n2\n3\n4\nx\n9", {"DIR", 1, 2, 3, 4}},
        ParseCase{"DirWithSlash", "DIR/\n1\n2\n3\n4", {"DIR/", 1, 2, 3, 4}},
        ParseCase{"FourLines", "DIR\n2\n1080\n360", {"DEFAULT", 0, 720, 0, 86400}},
        ParseCase{"LeadingEmptyLineDropped", "\n2\n1080\n360\n120", {"DEFAULT", 0, 720, 0, 86400}},
        ParseCase{"Empty", "", {"DEFAULT", 0, 720, 0, 86400}},
        ParseCase{"CrLf", "DIR\r\n2\r\n1080\r\n360\r\n120\r\n", {"DEFAULT", 0, 720, 0, 86400}},
        ParseCase{"RemovedDir", "DIR/gone\n2\n1080\n360\n120", {"DEFAULT", 0, 720, 0, 86400}},
        ParseCase{
            "FileNotDir", "DIR/../settings.txt\n2\n1080\n360\n120", {"DEFAULT", 0, 720, 0, 86400}},
        ParseCase{"EmptyThirdLine", "DIR\n2\n\n360\n120", {"DIR", 2, 720, 360, 120}},
        ParseCase{"BlankBeforeDigits", "DIR\n 1\n 1080\n 360\n 120", {"DIR", 0, 720, 0, 86400}},
        ParseCase{"LeadingZeros", "DIR\n007\n0720\n000\n0086400", {"DIR", 7, 720, 0, 86400}},
        ParseCase{"NineDigits", "DIR\n1\n123456789\n2\n3", {"DIR", 1, 12345678, 2, 3}},
        ParseCase{"LoneMinus", "DIR\n-\n-\n-\n-", {"DIR", 0, 0, 0, 0}},
        ParseCase{"Negative", "DIR\n-1\n-05\n1\n-86400", {"DIR", -1, -5, 1, -86400}},
        ParseCase{"NotNumbers", "DIR\n+1\n1.5\n0x10\nabc", {"DIR", 0, 720, 0, 86400}}),
    [](const ::testing::TestParamInfo<ParseCase>& p) { return p.param.label; });

// The expected outcome of one ApplySettings call; both tests of the suite run every case, one with
// the default way of telling a refusal and one with a callback.
struct ApplyCase {
  const char* label;
  bool dirExists;
  std::int32_t maxResolution;
  std::int32_t minResolution;
  const char* message;  // nullptr: accepted
  // Failures name the case, not its bytes.
  friend void PrintTo(const ApplyCase& c, std::ostream* out) { *out << c.label; }
};

class ApplySettingsRefusalTest : public SettingsTest,
                                 public ::testing::WithParamInterface<ApplyCase> {};

TEST_P(ApplySettingsRefusalTest, ChecksDirectoryThenResolutions) {
  const ApplyCase& c = GetParam();
  const std::string dir = c.dirExists ? MakeDir("rec") : base_.Path() + "missing";
  LoadSettings();
  // Taken after LoadSettings, so a refusal is compared with the loaded defaults and not with an
  // empty TSettings.
  const TSettings before = Settings;
  const MessageCapture capture;
  const bool accepted = ApplySettings(dir, 1, c.maxResolution, c.minResolution, 30);
  if (c.message == nullptr) {
    EXPECT_TRUE(accepted);
    EXPECT_TRUE(capture.Texts().empty());
    ExpectSettingsEqual(Settings, TSettings{dir + "/", 1, c.maxResolution, c.minResolution, 30});
    EXPECT_TRUE(FileExists(SettingsFile()));
  } else {
    EXPECT_FALSE(accepted);
    EXPECT_EQ(capture.Texts(), std::vector<std::string>{c.message});
    // A refusal must come before both the assignment and the save: Settings keeps its values and
    // no file appears.
    ExpectSettingsEqual(Settings, before);
    EXPECT_FALSE(FileExists(SettingsFile()));
  }
}

// The settings dialog calls it under StreamsLock, with its refusal told later: the text goes
// where the caller says, never to a message box of its own.
TEST_P(ApplySettingsRefusalTest, TellsARefusalWhereTheCallerSays) {
  const ApplyCase& c = GetParam();
  const std::string dir = c.dirExists ? MakeDir("rec") : base_.Path() + "missing";
  const MessageCapture capture;
  std::vector<std::string> told;
  // The callback replaces the message box for this call: the text must arrive in told exactly
  // once, and the capture must stay empty.
  const bool accepted = ApplySettings(dir, 1, c.maxResolution, c.minResolution, 30,
                                      [&](const std::string& text) { told.push_back(text); });
  EXPECT_EQ(accepted, c.message == nullptr);
  EXPECT_EQ(told, c.message == nullptr ? std::vector<std::string>{}
                                       : std::vector<std::string>{c.message});
  EXPECT_TRUE(capture.Texts().empty());
}

const char* const kNoDir = "The given directory does not exist.";
const char* const kResolution =
    "Maximum resolution should be equal or greater than minimum resolution.";

// MissingDirComesFirst breaks both rules, with no directory and 480 below 720, yet expects only
// the directory's message, which fixes the order of the checks. EqualPasses marks the boundary:
// 720 with 720 is accepted.
INSTANTIATE_TEST_SUITE_P(
    Refusals, ApplySettingsRefusalTest,
    ::testing::Values(ApplyCase{"MissingDir", false, 720, 0, kNoDir},
                      ApplyCase{"MissingDirComesFirst", false, 480, 720, kNoDir},
                      ApplyCase{"MaxBelowMin", true, 480, 720, kResolution},
                      ApplyCase{"EqualPasses", true, 720, 720, nullptr},
                      ApplyCase{"MaxAboveMin", true, 2160, 0, nullptr}),
    [](const ::testing::TestParamInfo<ApplyCase>& p) { return p.param.label; });

TEST_F(SettingsTest, ApplySettingsAppendsSlashOnlyWithoutASeparator) {
  const std::string plain = MakeDir("plain");
  // The name ends in a single backslash, which counts as a separator here, so the path is stored
  // as given with no slash added.
  const std::string backslashed = MakeDir("back\\");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {plain, plain + "/"},
      {plain + "/", plain + "/"},
      {backslashed, backslashed},
  };
  for (const auto& [given, stored] : cases) {
    ASSERT_TRUE(ApplySettings(given, 0, 720, 0, 86400)) << given;
    EXPECT_EQ(Settings.videosDir, stored);
    EXPECT_EQ(ReadAllText(SettingsFile()), stored + "\n0\n720\n0\n86400");
  }
}

}  // namespace
