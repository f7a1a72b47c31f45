#include "engine/FileNames.h"

#include <array>

#include "catalogue/Functionality.h"
#include "util/Texts.h"

namespace {

constexpr std::array<const char*, 12> MonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string MonthName(std::int32_t month) {
  // A month outside 1..12 cannot come from the clock; answer nothing rather than read past
  // the table.
  if (month < 1 || month > 12) return "";
  return MonthNames[static_cast<std::size_t>(month - 1)];
}

std::string DateText(std::int32_t day, std::int32_t month, std::int32_t year, std::int32_t style) {
  switch (style) {
    case 0:
      return Pad2(year) + "-" + Pad2(month) + "-" + Pad2(day);
    case 1:
      return Pad2(month) + "-" + Pad2(day) + "-" + Pad2(year);
    case 2:
      return MonthName(month) + " " + Pad2(day) + " " + Pad2(year);
    case 3:
      return Pad2(day) + " " + MonthName(month) + " " + Pad2(year);
    default:
      return "";
  }
}

std::string DateTimeText(const TFullTime& time, std::int32_t style) {
  return DateText(time.day, time.month, time.year, style) + " " + Pad2(time.hour) + "-" +
         Pad2(time.minute) + "-" + Pad2(time.second);
}

std::string FileSafeName(const TStream& stream) { return KeepChars(stream.name, FileSafeChars); }

std::string RecordingFileName(const TStream& stream) {
  return Settings.videosDir + FileSafeName(stream) + " " +
         DateTimeText(NowFullTime(), Settings.dateFormat) + ".ts";
}
