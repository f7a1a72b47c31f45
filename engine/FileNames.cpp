#include "engine/FileNames.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "catalogue/Functionality.h"
#include "util/Files.h"
#include "util/Texts.h"

namespace {

constexpr std::array<const char*, 12> MonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct TCodeRange {
  char32_t first;
  char32_t last;
};

constexpr TCodeRange NameLetters[] = {
#include "engine/NameLetters.inc"
};

// Whether a directory entry of any kind is at this path, a dangling link included (streamlink
// would follow it). A path that cannot be examined for another reason counts as free; the
// recorder then fails as it would on any unwritable path.
bool EntryExists(const std::string& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0;
}

// The recorder keeps a leading "./" of its output as the working directory.
bool SameRecordingPath(const std::string& recorderPath, const std::string& path) {
  if (recorderPath == path) return true;
  return path.size() > 2 && path.compare(0, 2, "./") == 0 &&
         recorderPath == CurrentDirSlash() + path.substr(2);
}

// A stem is taken when any file a recording under it could become exists (the .ts, or its
// conversion, which a remux would replace), or when a live recorder writes its .ts.
bool StemTaken(const std::string& stem, const std::string& format) {
  for (const char* extension : {".ts", ".mp4", ".mkv"}) {
    if (EntryExists(stem + extension)) return true;
  }
  if (!format.empty() && EntryExists(stem + "." + format)) return true;
  const std::string file = stem + ".ts";
  return std::any_of(Streams.begin(), Streams.end(), [&](const TStream& other) {
    return other.recorder != nullptr && SameRecordingPath(other.recorder->OutputFile(), file);
  });
}

// Far beyond any number of recordings that could start within one second.
constexpr std::int32_t MaxNameNumber = 10000;

// The longest name of a directory entry on Linux file systems.
constexpr std::size_t NameMax = 255;

// Bytes the longest file of a recording adds to its stem: ".ts" while recording (its
// reservation, ".~" + stem, adds less); for a conversion the hidden temporary, "." + stem +
// "." + 8 letters + ".tmp." + format.
std::size_t BytesBeyondStem(const std::string& format) {
  if (format == "ts") return 3;
  return std::max<std::size_t>(3, 15 + format.size());
}

// directory + safe + rest, with safe shortened by whole characters from its end until every
// file of the recording fits NameMax. A name that fits stays whole, so only names that could
// never be recorded or converted are shortened.
std::string FittingStem(const std::string& directory, std::string safe, const std::string& rest,
                        std::size_t beyondStem) {
  const std::size_t slash = directory.rfind('/');
  const std::size_t fixed =
      (slash == std::string::npos ? directory.size() : directory.size() - slash - 1) + rest.size() +
      beyondStem;
  while (!safe.empty() && fixed + safe.size() > NameMax) {
    // safe is well-formed UTF-8: the last character starts at the last non-continuation byte.
    std::size_t last = safe.size() - 1;
    while (last > 0 && (static_cast<unsigned char>(safe[last]) & 0xC0u) == 0x80u) --last;
    safe.erase(last);
  }
  return directory + safe + rest;
}

}  // namespace

bool IsNameLetter(char32_t codePoint) {
  const auto* end = std::end(NameLetters);
  const auto* range =
      std::upper_bound(std::begin(NameLetters), end, codePoint,
                       [](char32_t value, const TCodeRange& r) { return value < r.first; });
  if (range == std::begin(NameLetters)) return false;
  --range;
  return codePoint <= range->last;
}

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

std::string FileSafeName(const TStream& stream) {
  static const std::array<bool, 128> asciiKept = [] {
    std::array<bool, 128> kept{};
    for (const char* c = FileSafeChars; *c != '\0'; ++c) {
      kept[static_cast<unsigned char>(*c)] = true;
    }
    return kept;
  }();
  const std::string& name = stream.name;
  std::string safe;
  safe.reserve(name.size());
  for (std::size_t at = 0; at < name.size();) {
    const auto byte = static_cast<unsigned char>(name[at]);
    if (byte < 0x80) {
      if (asciiKept[byte]) safe.push_back(static_cast<char>(byte));
      ++at;
      continue;
    }
    const TUtf8Char character = DecodeUtf8(name, at);
    if (character.length == 0) {
      ++at;  // a stray byte goes alone, so the characters after it are still read
      continue;
    }
    if (IsNameLetter(character.code)) safe.append(name, at, character.length);
    at += character.length;
  }
  return safe;
}

std::string RecordingReservation(const std::string& recording) {
  return DirectoryPart(recording) + ".~" + FileNameNoExt(recording);
}

std::string RecordingFileName(const TStream& stream, const TNameClaim& claim) {
  const std::string safe = FileSafeName(stream);
  // Appended rather than a literal plus a temporary, which GCC 12 at -O3 warns about
  // falsely (-Wrestrict, its bug 105329).
  const std::string time =
      std::string(" ").append(DateTimeText(NowFullTime(), Settings.dateFormat));
  const std::size_t beyondStem = BytesBeyondStem(stream.format);
  for (std::int32_t number = 1; number <= MaxNameNumber; ++number) {
    const std::string numbering =
        number == 1 ? "" : std::string(" (").append(IntToText(number)).append(")");
    const std::string stem = FittingStem(Settings.videosDir, safe, time + numbering, beyondStem);
    if (StemTaken(stem, stream.format)) continue;
    if (!claim || claim(stem + ".ts")) return stem + ".ts";
  }
  throw std::runtime_error("no free recording file name for " + safe + time);
}
