// The stream catalogue with its lock and streams.json, and the settings with settings.txt.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/Recorder.h"
#include "util/Arrays.h"
#include "util/Directories.h"
#include "util/GuiSeams.h"
#include "util/Timers.h"

// ---- Streams -------------------------------------------------------------------------

// Which catalogue entry a record stands for, as long as the entry lives: names may repeat in
// a file written by hand, and positions move when an action that waited removes streams.
// Never written to streams.json; never 0.
using TStreamId = std::uint64_t;
// An identity no other record of this run has had (any thread may ask).
TStreamId NewStreamId();

struct TStream {
  // Each record made gets its own; a copy stands for the same entry and keeps it.
  TStreamId id = NewStreamId();
  std::string name;
  std::string link;
  std::string format = "mp4";  // "mp4", "ts" or "mkv"; a value read from the file is kept
  bool fullDur = false;
  bool monitor = false;
  std::string time = "00:00:00";  // "HH:MM:SS", or " " for a full-duration stream
  std::string status = "idle";    // "idle", "checking", "downloading", "monitoring"
  // A recorder has exactly one owner: moving a stream moves it; a copy never gets one.
  std::unique_ptr<TRecorder> recorder;
  TTimer retryTimer;
  TTimer durationTimer;

  TStream() = default;
  TStream(const TStream& other);
  TStream& operator=(const TStream& other);
  TStream(TStream&&) noexcept = default;
  TStream& operator=(TStream&&) noexcept = default;
  ~TStream();
};

using TStreams = std::vector<TStream>;

// The catalogue and its one re-entrant lock. The lock guards Streams, every field of
// every stream, the writes of Settings, and the writing of streams.json and settings.txt.
extern TStreams Streams;
extern std::recursive_mutex StreamsLock;
void LockStreams();
void UnlockStreams();

std::string StreamsFile();  // BaseDir() + "streams.json"
// Replaces Streams with the file's content (empty when missing or unreadable). A file that
// exists but gives no catalogue is kept aside, under a new name, before the next save.
void LoadStreams();
// Writes StreamsToText(Streams) atomically; throws std::system_error with the OS reason.
void SaveStreams();
std::string StreamsToText(const TStreams& streams);
// Never fails: every failure gives an empty array.
TStreams TextToStreams(const std::string& text);

// The appended record is a new entry and gets a new identity, even when it was copied.
void AppendStream(const TStream& stream);
void AppendStream(TStream&& stream);
void DeleteStream(std::int32_t position);
// The streams not at the listed positions, in order; recorders move into the result.
TStreams WithoutStreams(TStreams& streams, const IntArray& positions);
std::int32_t FindStream(const std::string& name);
// The entry's position now, -1 when it has gone.
std::int32_t FindStreamById(TStreamId id);
bool HasStream(const std::string& name);
// Copies the stored fields and state of the named stream (never its recorder).
void CopyStream(const std::string& name, TStream& record);
inline constexpr const char* StreamAlreadyAddedText = "The stream entered is already added.";
// Whether a stream other than the entry `leaveOut` (the stream being edited) has the
// candidate's name. By identity, not by position: an edit may wait while others remove
// streams; nor by name: a file may hold the edited stream's name twice.
bool NameTaken(const TStreams& streams, const TStream& candidate,
               std::optional<TStreamId> leaveOut);
// The four checks with their messages, then our link check; shows the first failure
// through ShowMessage and answers false.
bool ValidateStream(const TStreams& streams, const TStream& candidate,
                    std::optional<TStreamId> leaveOut);
// A link streamlink would read as an option, an argument file or protocol parameters:
// it begins with "-" or "@", or holds whitespace or a control character.
bool IsUnsafeLink(const std::string& link);

std::string Pad2(std::int32_t value);
std::string FormatTime(std::int32_t hours, std::int32_t minutes, std::int32_t seconds);
struct THms {
  std::int32_t hours = 0;
  std::int32_t minutes = 0;
  std::int32_t seconds = 0;
};
THms ParseTime(const std::string& text);
std::int64_t TimeToMs(const std::string& text);

// ---- Settings ------------------------------------------------------------------------

struct TSettings {
  std::string videosDir;
  std::int32_t dateFormat = 0;
  std::int32_t maxResolution = 720;
  std::int32_t minResolution = 0;
  std::int32_t streamTimeout = 86400;
};

extern TSettings Settings;

std::string SettingsFile();  // BaseDir() + "settings.txt"
TSettings DefaultSettings();
std::string SettingsToText(const TSettings& settings);
TSettings ParseSettings(const std::string& text);
void LoadSettings();
// Under StreamsLock, writes settings.txt atomically; throws std::system_error.
void SaveSettings();
inline constexpr const char* NoSuchDirectoryText = "The given directory does not exist.";
// The checks of ApplySettings alone, each refusal told by `tell`: false on a refusal.
bool SettingsAcceptable(const std::string& directory, std::int32_t maxResolution,
                        std::int32_t minResolution, const TMessageBoxFn& tell = ShowMessage);
// The checks (a refusal is told by `tell` and answers false; nothing changes), then under
// StreamsLock stores the five values (the directory with a final "/") and saves them; an error
// of the save passes on. The settings dialog checks on the GUI thread first and calls this
// with the lock held, telling a late refusal through the GUI queue.
bool ApplySettings(const std::string& directory, std::int32_t dateFormat,
                   std::int32_t maxResolution, std::int32_t minResolution,
                   std::int32_t streamTimeout, const TMessageBoxFn& tell = ShowMessage);
