/*
 * Keeps the program's settings in memory and in a five-line text file, one value to a line.
 * Loading turns the file into a value and falls back to defaults when it is missing or unusable;
 * applying checks the user's choices, replaces the shared value and saves it. StreamsLock guards
 * both that value and the memory of a failed read, which makes a later save spare the old file.
 */
#include <array>
#include <optional>
#include <string>
#include <system_error>

#include "catalogue/Functionality.h"
#include "util/Files.h"
#include "util/GuiSeams.h"
#include "util/Texts.h"

TSettings Settings;

namespace {

// Why settings.txt could not be read at start-up; the next save moves it aside first, and
// does not replace it when that fails.
std::error_code unreadableSettingsFile;

}  // namespace

std::string SettingsFile() { return BaseDir() + "settings.txt"; }

// The timeout is in seconds, so 86400 is one day. The four numbers must agree with the default
// texts in ParseSettings.
TSettings DefaultSettings() { return TSettings{DefaultVideosDir(), 0, 720, 0, 86400}; }

std::string SettingsToText(const TSettings& settings) {
  return settings.videosDir + "\n" + IntToText(settings.dateFormat) + "\n" +
         IntToText(settings.maxResolution) + "\n" + IntToText(settings.minResolution) + "\n" +
         IntToText(settings.streamTimeout);
}

// Fewer than five lines or a missing directory discards the whole text, while a bad number costs
// only itself: "abc" on the third line gives a maximum resolution of 720 and keeps the rest.
TSettings ParseSettings(const std::string& text) {
  const StrArray parts = Split(text, "\n");
  if (parts.size() < 5 || !DirExists(parts[0])) return DefaultSettings();
  static constexpr std::array<const char*, 4> kDefaultTexts = {"0", "720", "0", "86400"};
  std::array<std::int32_t, 4> numbers{};
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const std::string& line = parts[i + 1];
    numbers[i] = StrToIntBase(IsDecimal(line) ? line : kDefaultTexts[i], 10);
  }
  return TSettings{parts[0], numbers[0], numbers[1], numbers[2], numbers[3]};
}

void LoadSettings() {
  const std::string path = SettingsFile();
  RemoveStaleTemporaries(path);
  std::error_code unreadable;
  TSettings loaded;
  try {
    // Missing gives the defaults silently.
    const std::optional<std::string> text = ReadTextIfPresent(path);
    loaded = text ? ParseSettings(*text) : DefaultSettings();
  } catch (const std::system_error& error) {
    // Unreadable gives the defaults too, but the file is remembered.
    unreadable = error.code();
    loaded = DefaultSettings();
  }
  // Taken only after the file is read, so other threads never wait on that read, yet see both
  // variables change together.
  const std::lock_guard<std::recursive_mutex> lock(StreamsLock);
  Settings = std::move(loaded);
  unreadableSettingsFile = unreadable;
}

void SaveSettings() {
  const std::lock_guard<std::recursive_mutex> lock(StreamsLock);
  const std::string path = SettingsFile();
  if (unreadableSettingsFile) {
    try {
      MoveAside(path);
    } catch (const std::system_error& error) {
      // Gone meanwhile: nothing is left to keep.
      if (error.code() != std::errc::no_such_file_or_directory) {
        // Thrown before anything is written, with the error still remembered, so the next save
        // tries the move again.
        throw std::system_error(unreadableSettingsFile,
                                "\"" + path + "\" could not be read and is kept as it is");
      }
    }
    // Without this, the next save would move aside the good file written below.
    unreadableSettingsFile.clear();
  }
  WriteFileAtomic(path, SettingsToText(Settings));
}

bool SettingsAcceptable(const std::string& directory, std::int32_t maxResolution,
                        std::int32_t minResolution, const TMessageBoxFn& tell) {
  if (!DirExists(directory)) {
    tell(NoSuchDirectoryText);
    return false;
  }
  if (maxResolution < minResolution) {
    tell("Maximum resolution should be equal or greater than minimum resolution.");
    return false;
  }
  return true;
}

bool ApplySettings(const std::string& directory, std::int32_t dateFormat,
                   std::int32_t maxResolution, std::int32_t minResolution,
                   std::int32_t streamTimeout, const TMessageBoxFn& tell) {
  if (!SettingsAcceptable(directory, maxResolution, minResolution, tell)) return false;
  const std::lock_guard<std::recursive_mutex> lock(StreamsLock);
  Settings = TSettings{EndsWithSeparator(directory) ? directory : directory + "/", dateFormat,
                       maxResolution, minResolution, streamTimeout};
  // Locks StreamsLock a second time on this thread, which works only because the mutex is
  // recursive.
  SaveSettings();
  return true;
}
