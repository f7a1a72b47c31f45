// Recording file names: month names, the four date styles, the file-safe stream name and
// the assembled path.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "catalogue/Functionality.h"
#include "engine/FileNames.h"
#include "support/ProgramState.h"
#include "support/TestSupport.h"
#include "util/Timers.h"

namespace {

// Months count from 1 while the array counts from 0. The neighbours 0 and 13 must give an empty
// text, not a read outside the names.
TEST(MonthName, EveryMonthAndNothingOutsideTheYear) {
  const std::array<const char*, 12> names = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (std::int32_t month = 1; month <= 12; ++month) {
    EXPECT_EQ(MonthName(month), names[static_cast<std::size_t>(month - 1)]) << month;
  }
  EXPECT_EQ(MonthName(0), "");
  EXPECT_EQ(MonthName(13), "");
}

struct TDateCase {
  TFullTime time;
  std::int32_t style;
  const char* text;
};

// 7 March 2024 at 09:05:03, and midnight of 1 January 2025.
constexpr TFullTime March7{9, 5, 3, 7, 3, 2024};
// The fields run hour, minute, second, day, month, year. Midnight on the first of January shows
// that zeros and single digits are padded to two places.
constexpr TFullTime NewYear{0, 0, 0, 1, 1, 2025};

// Styles 0 to 3 are the known ones. For 4 and -1 the date part is empty, but the space before the
// time stays, hence " 09-05-03".
const std::array<TDateCase, 9> DateCases = {{
    {March7, 0, "2024-03-07 09-05-03"},
    {March7, 1, "03-07-2024 09-05-03"},
    {March7, 2, "Mar 07 2024 09-05-03"},
    {March7, 3, "07 Mar 2024 09-05-03"},
    {March7, 4, " 09-05-03"},
    {March7, -1, " 09-05-03"},
    {NewYear, 0, "2025-01-01 00-00-00"},
    {NewYear, 3, "01 Jan 2025 00-00-00"},
    {TFullTime{23, 59, 58, 31, 12, 1999}, 1, "12-31-1999 23-59-58"},
}};

TEST(DateTimeText, StylesPaddingAndOutOfRange) {
  for (const TDateCase& c : DateCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DateTimeText(c.time, c.style), c.text);
  }
}

// The arguments run day, month, year. An unknown style gives an empty text, which is where the
// leading space in the cases above comes from.
TEST(DateText, MatchesTheDatePartOfDateTimeText) {
  EXPECT_EQ(DateText(7, 3, 2024, 0), "2024-03-07");
  EXPECT_EQ(DateText(7, 3, 2024, 2), "Mar 07 2024");
  EXPECT_EQ(DateText(7, 3, 2024, 5), "");
}

// Slashes, backslashes and dots are dropped, so a name cannot add a directory or an extension:
// "x/y\z.ts" becomes "xyzts". Different names may end up equal, as "News!" and "News?" do, and a
// name may become empty.
TEST(FileSafeName, KeepsOnlyTheAllowedBytes) {
  const struct {
    const char* name;
    const char* safe;
  } cases[] = {
      {"Late Show #12: Live!", "Late Show 12 Live"},
      {"!!!?", ""},
      {"", ""},
      {"News!", "News"},
      {"News?", "News"},
      {"a-b_c D9 Z", "a-b_c D9 Z"},
      {"x/y\\z.ts", "xyzts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TStream stream;
    stream.name = c.name;
    EXPECT_EQ(FileSafeName(stream), c.safe);
  }
}

// The clock cannot be fixed here, so only the parts around the time are exact.
using RecordingFileNameTest = TProgramStateTest;

// The directory is joined as it stands, so "/data/rec" without a final slash gives
// "/data/recShow". A name with nothing left still keeps the space before the date, and style 7
// leaves two spaces because the date between them is empty.
TEST_F(RecordingFileNameTest, DirectorySafeNameDateAndExtension) {
  const struct {
    const char* name;
    const char* directory;
    std::int32_t style;
    const char* pattern;
  } cases[] = {
      {"Late Show #12: Live!", "/home/u/app/videos/", 0,
       R"(/home/u/app/videos/Late Show 12 Live \d{4}-\d\d-\d\d \d\d-\d\d-\d\d\.ts)"},
      {"Late Show #12: Live!", "/home/u/app/videos/", 2,
       R"(/home/u/app/videos/Late Show 12 Live [A-Z][a-z]{2} \d\d \d{4} \d\d-\d\d-\d\d\.ts)"},
      {"###", "/home/u/app/videos/", 0,
       R"(/home/u/app/videos/ \d{4}-\d\d-\d\d \d\d-\d\d-\d\d\.ts)"},
      {"Late Show", "/home/u/app/videos/", 7,
       R"(/home/u/app/videos/Late Show  \d\d-\d\d-\d\d\.ts)"},
      {"Show", "/data/rec", 1, R"(/data/recShow \d\d-\d\d-\d{4} \d\d-\d\d-\d\d\.ts)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    // RecordingFileName takes only the stream and reads the directory and style from Settings, so
    // both must be set before the call.
    Settings.videosDir = c.directory;
    Settings.dateFormat = c.style;
    TStream stream;
    stream.name = c.name;
    const std::string file = RecordingFileName(stream);
    EXPECT_TRUE(MatchesWhole(file, c.pattern)) << file;
  }
}

}  // namespace
