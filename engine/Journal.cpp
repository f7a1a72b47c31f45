#include "engine/Journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "engine/Remuxer.h"
#include "util/Directories.h"
#include "util/Files.h"

namespace {

constexpr const char* EntryHeader = "kestrola recording";
constexpr const char* EntrySuffix = ".rec";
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

bool IsEntryName(const std::string& name) {
  if (name.size() != HashDigits + 4 || name.compare(HashDigits, 4, EntrySuffix) != 0) {
    return false;
  }
  for (std::size_t i = 0; i < HashDigits; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// What WriteFileAtomic leaves behind when it is killed between creating and renaming.
bool IsInterruptedWrite(const std::string& name) {
  return name.size() > HashDigits + 4 && IsEntryName(name.substr(0, HashDigits + 4)) &&
         name.compare(HashDigits + 4, 5, ".tmp-") == 0;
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

void Settle(const TJournalEntry& entry) {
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

// Every running instance holds a shared lock on this file for its whole life; start-up
// settles the journal only when it can hold the lock alone. The kernel drops the lock of a
// process that dies, so a crash never leaves it taken.
class TInstanceLock {
 public:
  ~TInstanceLock() { Release(); }
  // Answers whether this is the only instance using the journal at the path.
  bool Claim(const std::string& path) {
    if (path != path_ || fd_ < 0) {
      Release();
      path_ = path;
      do {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      } while (fd_ < 0 && errno == EINTR);
      if (fd_ < 0) return false;
    }
    const bool alone = ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
    while (::flock(fd_, LOCK_SH) != 0 && errno == EINTR) {
    }
    return alone;
  }

 private:
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string path_;
  int fd_ = -1;
};

bool ClaimJournal() {
  static std::mutex lockGuard;
  static TInstanceLock lock;
  const std::string dir = JournalDir();
  if (!DirExists(dir) && !CreateDir(dir) && !DirExists(dir)) return false;
  const std::lock_guard<std::mutex> guard(lockGuard);
  return lock.Claim(dir + JournalLockFile);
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

void JournalRecording(const std::string& recording, const std::string& format) {
  const std::string path = Absolute(recording);
  if (PathExists(path)) return;
  const std::string dir = JournalDir();
  if (!DirExists(dir) && !CreateDir(dir) && !DirExists(dir)) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot create the directory \"" + dir + "\"");
  }
  WriteFileAtomic(JournalEntryPath(path), JournalEntryText({path, format}));
}

void ForgetRecording(const std::string& recording) noexcept {
  try {
    DeleteFile(JournalEntryPath(recording));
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
    // Another instance running in this base directory has live recordings in the journal:
    // they are not interrupted, so nothing is settled now.
    if (!ClaimJournal()) return;
    entries = ReadJournal();
  } catch (...) {
    return;  // no working directory: nothing can be found
  }
  for (const TJournalEntry& entry : entries) {
    try {
      Settle(entry);
    } catch (...) {
      // This one stays in the journal; the others are settled all the same.
    }
  }
}
