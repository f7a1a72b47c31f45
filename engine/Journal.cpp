#include "engine/Journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <system_error>

#include "engine/Remuxer.h"
#include "util/Directories.h"
#include "util/Files.h"

namespace {

constexpr const char* EntryHeader = "kestrola recording";
constexpr const char* EntrySuffix = ".rec";
constexpr std::size_t HashDigits = 16;
// The notes of several recordings started in one pass share one file, written at once.
constexpr const char* BatchHeader = "kestrola recordings";
constexpr const char* BatchSuffix = ".recs";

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

bool IsEntryName(const std::string& name) { return IsHashNamed(name, EntrySuffix); }
bool IsBatchName(const std::string& name) { return IsHashNamed(name, BatchSuffix); }

// What WriteFileAtomic leaves behind when it is killed between creating and renaming.
bool IsInterruptedWrite(const std::string& name) {
  for (const std::string suffix : {EntrySuffix, BatchSuffix}) {
    const std::size_t stem = HashDigits + suffix.size();
    if (name.size() > stem && IsHashNamed(name.substr(0, stem), suffix) &&
        name.compare(stem, 5, ".tmp-") == 0) {
      return true;
    }
  }
  return false;
}

// The batch file of a set of recordings: named after all their paths, so that its content
// can be checked against its name as a single entry's is.
std::string BatchPath(const std::vector<TJournalEntry>& entries) {
  std::string paths;
  for (const TJournalEntry& entry : entries) paths += entry.recording + '\0';
  return JournalDir() + PathHash(paths) + BatchSuffix;
}

// Each entry is its format, a line end, its path and a NUL (no path holds one).
std::string BatchText(const std::vector<TJournalEntry>& entries) {
  std::string text = std::string(BatchHeader) + "\n";
  for (const TJournalEntry& entry : entries) text += entry.format + "\n" + entry.recording + '\0';
  return text;
}

std::optional<std::vector<TJournalEntry>> ParseBatch(const std::string& text) {
  const std::string header = std::string(BatchHeader) + "\n";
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
  if (entries.size() < 2) return std::nullopt;
  return entries;
}

// Which batch file notes each unsettled recording: the file goes with its last one. A batch
// left by a crash is re-read at start-up.
struct TBatches {
  std::mutex lock;
  std::map<std::string, std::string> fileOf;  // recording -> batch file
};

TBatches& Batches() {
  static TBatches batches;
  return batches;
}

void RememberBatch(const std::string& file, const std::vector<TJournalEntry>& entries) {
  TBatches& batches = Batches();
  const std::lock_guard<std::mutex> guard(batches.lock);
  for (const TJournalEntry& entry : entries) batches.fileOf.emplace(entry.recording, file);
}

// The batch file whose last unsettled recording this was, or nothing.
std::optional<std::string> SettleInBatch(const std::string& recording) {
  TBatches& batches = Batches();
  const std::lock_guard<std::mutex> guard(batches.lock);
  const auto found = batches.fileOf.find(recording);
  if (found == batches.fileOf.end()) return std::nullopt;
  const std::string file = found->second;
  batches.fileOf.erase(found);
  // Only the recordings still unsettled are there, the running ones at most: a look over
  // all of them is cheap.
  for (const auto& [other, noting] : batches.fileOf) {
    if (noting == file) return std::nullopt;
  }
  return file;
}

bool PathExists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

// Only a plain file with the name of a recording is ever settled from the journal: never a
// link, a directory or anything the entry could have been bent to point at.
bool LooksLikeOurRecording(const std::string& path) {
  struct stat info {};
  return path.size() > 4 && path.front() == '/' && path.compare(path.size() - 3, 3, ".ts") == 0 &&
         ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Each directory's listing, read once however many recordings of a crashed run lie there.
using TListings = std::map<std::string, StrArray>;

void Settle(const TJournalEntry& entry, TListings& listings) {
  // What a conversion of this recording left when the run was cut off: it is written anew.
  if (entry.recording.front() == '/' && IsConvertedFormat(entry.format)) {
    const std::string directory = DirectoryPart(entry.recording);
    auto listing = listings.find(directory);
    if (listing == listings.end()) listing = listings.emplace(directory, ListDir(directory)).first;
    RemoveRemuxTemporaries(entry.recording, entry.format, listing->second);
  }
  if (!LooksLikeOurRecording(entry.recording)) {
    ForgetRecording(entry.recording);
    return;
  }
  // FileSize may throw: the entry then stays for the next start, the file untouched.
  if (FileSize(entry.recording) == 0) {
    DeleteFile(entry.recording);
    ForgetRecording(entry.recording);
  } else if (entry.format == "ts") {
    ForgetRecording(entry.recording);
  } else {
    QueueRemux(entry.recording, entry.format);
  }
}

}  // namespace

std::string JournalDir() { return BaseDir() + "Dependencies/recordings/"; }

std::string JournalEntryPath(const std::string& recording) {
  return JournalDir() + PathHash(Absolute(recording)) + EntrySuffix;
}

std::string JournalEntryText(const TJournalEntry& entry) {
  return std::string(EntryHeader) + "\n" + entry.format + "\n" + entry.recording + "\n";
}

std::optional<TJournalEntry> ParseJournalEntry(const std::string& text) {
  const std::string header = std::string(EntryHeader) + "\n";
  if (text.compare(0, header.size(), header) != 0 || text.empty() || text.back() != '\n') {
    return std::nullopt;
  }
  const std::size_t formatEnd = text.find('\n', header.size());
  if (formatEnd == std::string::npos || formatEnd == header.size()) return std::nullopt;
  TJournalEntry entry;
  entry.format = text.substr(header.size(), formatEnd - header.size());
  // The path is everything up to the final line end, so any byte a path may hold survives.
  entry.recording = text.substr(formatEnd + 1, text.size() - formatEnd - 2);
  if (entry.recording.empty()) return std::nullopt;
  return entry;
}

namespace {

void EnsureJournalDir() {
  const std::string dir = JournalDir();
  if (!EnsureOwnDirectory(dir)) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot create the directory \"" + dir + "\"");
  }
}

}  // namespace

void JournalRecording(const std::string& recording, const std::string& format) {
  const std::string path = Absolute(recording);
  if (PathExists(path)) return;
  EnsureJournalDir();
  WriteFileAtomic(JournalEntryPath(path), JournalEntryText({path, format}));
}

void JournalRecordings(const std::vector<TJournalEntry>& entries) {
  std::vector<TJournalEntry> noted;
  for (const TJournalEntry& entry : entries) {
    const std::string path = Absolute(entry.recording);
    if (!PathExists(path)) noted.push_back({path, entry.format});
  }
  if (noted.empty()) return;
  EnsureJournalDir();
  if (noted.size() == 1) {
    WriteFileAtomic(JournalEntryPath(noted.front().recording), JournalEntryText(noted.front()));
    return;
  }
  const std::string file = BatchPath(noted);
  WriteFileAtomic(file, BatchText(noted));
  RememberBatch(file, noted);
}

void ForgetRecording(const std::string& recording) noexcept {
  try {
    const std::string path = Absolute(recording);
    DeleteFile(JournalEntryPath(path));
    if (const std::optional<std::string> batch = SettleInBatch(path)) DeleteFile(*batch);
  } catch (...) {
    // Without a working directory there is no journal to clear.
  }
}

std::vector<TJournalEntry> ReadJournal() {
  std::vector<TJournalEntry> entries;
  for (const std::string& file : ListDir(JournalDir())) {
    if (EndsWithSeparator(file)) continue;
    const std::string name = FileNamePart(file);
    if (IsInterruptedWrite(name)) {
      DeleteFile(file);
    } else if (IsBatchName(name)) {
      const std::optional<std::vector<TJournalEntry>> batch = ParseBatch(ReadAllText(file));
      if (batch && BatchPath(*batch) == file) {
        RememberBatch(file, *batch);
        entries.insert(entries.end(), batch->begin(), batch->end());
      } else {
        DeleteFile(file);
      }
    } else if (IsEntryName(name)) {
      const std::optional<TJournalEntry> entry = ParseJournalEntry(ReadAllText(file));
      // An entry that does not belong to its file name is not ours to act on.
      if (entry && JournalEntryPath(entry->recording) == file) {
        entries.push_back(*entry);
      } else {
        DeleteFile(file);
      }
    }
  }
  return entries;
}

void ResumeInterruptedRecordings() {
  std::vector<TJournalEntry> entries;
  try {
    // Without the base directory's lock another running program may own these recordings:
    // they are not interrupted, so nothing is settled now.
    if (!HoldsBaseDirLock()) return;
    // A link in the journal's place must not lead its clean-up into another directory.
    if (!EnsureOwnDirectory(JournalDir())) return;
    entries = ReadJournal();
  } catch (...) {
    return;  // no working directory: nothing can be found
  }
  TListings listings;
  for (const TJournalEntry& entry : entries) {
    try {
      Settle(entry, listings);
    } catch (...) {
      // This one stays in the journal; the others are settled all the same.
    }
  }
}
