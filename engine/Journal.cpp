#include "engine/Journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>

#include "util/Directories.h"
#include "util/Files.h"

namespace {

// A journal file: the notes of every recording one pass started, written at once.
constexpr const char* NotesHeader = "kestrola recordings";
constexpr const char* NotesSuffix = ".recs";
// A note of the names a pass is about to reserve, written before the reservations are made.
// Its own suffix keeps it out of the way of a program that knows only the notes above.
constexpr const char* ReservationsHeader = "kestrola reservations";
constexpr const char* ReservationsSuffix = ".resv";
constexpr std::size_t HashDigits = 16;

std::string Absolute(const std::string& path) {
  return !path.empty() && path.front() == '/' ? path : CurrentDirSlash() + path;
}

// FNV-1a: stable across runs and builds, unlike std::hash.
std::string PathHash(const std::string& path) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : path) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  char digits[HashDigits + 1];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
  return digits;
}

bool IsHashNamed(const std::string& name, const std::string& suffix) {
  if (name.size() != HashDigits + suffix.size() ||
      name.compare(HashDigits, suffix.size(), suffix) != 0) {
    return false;
  }
  for (std::size_t i = 0; i < HashDigits; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// What WriteFileAtomic leaves behind when it is killed between creating and renaming.
bool IsInterruptedWrite(const std::string& name, const char* suffix) {
  const std::size_t stem = HashDigits + std::strlen(suffix);
  return name.size() > stem && IsHashNamed(name.substr(0, stem), suffix) &&
         name.compare(stem, 5, ".tmp-") == 0;
}

// A journal file is named after all the paths it notes, so that its content can be checked
// against its name.
std::string NoteFile(const std::vector<std::string>& recordings, const char* suffix) {
  std::string paths;
  for (const std::string& recording : recordings) paths += recording + '\0';
  return JournalDir() + PathHash(paths) + suffix;
}

std::string NotesPath(const std::vector<TJournalEntry>& entries) {
  std::vector<std::string> recordings;
  recordings.reserve(entries.size());
  for (const TJournalEntry& entry : entries) recordings.push_back(entry.recording);
  return NoteFile(recordings, NotesSuffix);
}

void EnsureJournalDir() {
  const std::string dir = JournalDir();
  if (!EnsureOwnDirectory(dir)) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot create the directory \"" + dir + "\"");
  }
}

// Each path and a NUL after the header; nullopt for anything that is no whole note.
std::optional<std::vector<std::string>> ParseReservationsText(const std::string& text) {
  const std::string header = std::string(ReservationsHeader) + "\n";
  if (text.compare(0, header.size(), header) != 0) return std::nullopt;
  std::vector<std::string> recordings;
  std::size_t at = header.size();
  while (at < text.size()) {
    const std::size_t end = text.find('\0', at);
    if (end == std::string::npos || end == at) return std::nullopt;
    recordings.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (recordings.empty()) return std::nullopt;
  return recordings;
}

// Which journal file names each unsettled recording: a file goes with the last of its
// recordings. A file left by a crash is re-read at start-up.
struct TNotes {
  std::mutex lock;
  std::map<std::string, std::string> fileOf;       // unsettled recording -> its file
  std::map<std::string, std::size_t> unsettledIn;  // file -> how many recordings in fileOf
};

TNotes& Notes() {
  static TNotes notes;
  return notes;
}

void RememberNotes(const std::string& file, const std::vector<TJournalEntry>& entries) {
  TNotes& notes = Notes();
  const std::lock_guard<std::mutex> guard(notes.lock);
  for (const TJournalEntry& entry : entries) {
    // A file read again (a second start-up in one process) counts each recording once.
    if (notes.fileOf.emplace(entry.recording, file).second) ++notes.unsettledIn[file];
  }
}

// The journal file whose last unsettled recording this was, or nothing.
std::optional<std::string> SettleNote(const std::string& recording) {
  TNotes& notes = Notes();
  const std::lock_guard<std::mutex> guard(notes.lock);
  const auto found = notes.fileOf.find(recording);
  if (found == notes.fileOf.end()) return std::nullopt;
  std::string file = found->second;
  notes.fileOf.erase(found);
  const auto count = notes.unsettledIn.find(file);
  if (--count->second > 0) return std::nullopt;
  notes.unsettledIn.erase(count);
  return file;
}

bool PathExists(const std::string& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

}  // namespace

std::string JournalDir() { return DependenciesDir() + "recordings/"; }

void InitJournal() {
  TNotes& notes = Notes();
  const std::lock_guard<std::mutex> guard(notes.lock);
  notes.fileOf.clear();
  notes.unsettledIn.clear();
}

// Each entry is its format, a line end, its path and a NUL (no path holds one).
std::string JournalText(const std::vector<TJournalEntry>& entries) {
  std::string text = std::string(NotesHeader) + "\n";
  for (const TJournalEntry& entry : entries) text += entry.format + "\n" + entry.recording + '\0';
  return text;
}

std::optional<std::vector<TJournalEntry>> ParseJournalText(const std::string& text) {
  const std::string header = std::string(NotesHeader) + "\n";
  if (text.compare(0, header.size(), header) != 0) return std::nullopt;
  std::vector<TJournalEntry> entries;
  std::size_t at = header.size();
  while (at < text.size()) {
    const std::size_t formatEnd = text.find('\n', at);
    if (formatEnd == std::string::npos || formatEnd == at) return std::nullopt;
    const std::size_t pathEnd = text.find('\0', formatEnd + 1);
    if (pathEnd == std::string::npos || pathEnd == formatEnd + 1) return std::nullopt;
    entries.push_back(
        {text.substr(formatEnd + 1, pathEnd - formatEnd - 1), text.substr(at, formatEnd - at)});
    at = pathEnd + 1;
  }
  if (entries.empty()) return std::nullopt;
  return entries;
}

void JournalRecordings(const std::vector<TJournalEntry>& entries) {
  std::vector<TJournalEntry> noted;
  for (const TJournalEntry& entry : entries) {
    const std::string path = Absolute(entry.recording);
    if (!PathExists(path)) noted.push_back({path, entry.format});
  }
  if (noted.empty()) return;
  EnsureJournalDir();
  const std::string file = NotesPath(noted);
  WriteFileAtomic(file, JournalText(noted));
  RememberNotes(file, noted);
}

std::string JournalReservations(const std::vector<std::string>& recordings) {
  std::vector<std::string> paths;
  std::string text = std::string(ReservationsHeader) + "\n";
  for (const std::string& recording : recordings) {
    paths.push_back(Absolute(recording));
    text += paths.back() + '\0';
  }
  if (paths.empty()) return {};
  EnsureJournalDir();
  const std::string file = NoteFile(paths, ReservationsSuffix);
  WriteFileAtomic(file, text);
  return file;
}

void ForgetReservations(const std::string& file) noexcept {
  try {
    if (!file.empty()) DeleteFile(file);
  } catch (...) {
    // The note stays; the next start finds nothing of it left to remove.
  }
}

void ForgetRecording(const std::string& recording) noexcept {
  try {
    if (const std::optional<std::string> file = SettleNote(Absolute(recording))) {
      DeleteFile(*file);
    }
  } catch (...) {
    // Without a working directory there is no journal to clear.
  }
}

namespace {

// The recordings a journal file names; nothing for a file that is no whole journal file or
// whose content does not belong to its name.
std::optional<std::vector<TJournalEntry>> ReadNotes(const std::string& file) {
  std::optional<std::vector<TJournalEntry>> noted = ParseJournalText(ReadAllText(file));
  if (noted && NotesPath(*noted) == file) return noted;
  return std::nullopt;
}

// The journal's files of one kind; what an interrupted write of one left goes, and files of
// any other name are left alone.
std::vector<std::string> JournalFilesOf(const char* suffix) {
  std::vector<std::string> files;
  for (const std::string& file : ListDir(JournalDir())) {
    if (EndsWithSeparator(file)) continue;
    const std::string name = FileNamePart(file);
    if (IsInterruptedWrite(name, suffix)) {
      DeleteFile(file);
    } else if (IsHashNamed(name, suffix)) {
      files.push_back(file);
    }
  }
  return files;
}

}  // namespace

std::vector<TJournalEntry> ReadJournal() {
  std::vector<TJournalEntry> entries;
  for (const std::string& file : JournalFilesOf(NotesSuffix)) {
    const std::optional<std::vector<TJournalEntry>> noted = ReadNotes(file);
    if (!noted) {
      DeleteFile(file);
      continue;
    }
    RememberNotes(file, *noted);
    entries.insert(entries.end(), noted->begin(), noted->end());
  }
  return entries;
}

std::vector<TReservationsNote> ReadReservationsNotes() {
  std::vector<TReservationsNote> notes;
  for (const std::string& file : JournalFilesOf(ReservationsSuffix)) {
    const std::optional<std::vector<std::string>> recordings =
        ParseReservationsText(ReadAllText(file));
    if (!recordings || NoteFile(*recordings, ReservationsSuffix) != file) {
      DeleteFile(file);
      continue;
    }
    notes.push_back({file, *recordings});
  }
  return notes;
}
