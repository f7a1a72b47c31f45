#include "engine/Recordings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <system_error>

#include "engine/FileNames.h"
#include "engine/Remuxer.h"
#include "util/Descriptors.h"
#include "util/Directories.h"
#include "util/Files.h"

namespace {

UniqueFd CreateExclusively(const std::string& path) {
  return OpenRetrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

// Creates the reservation of a candidate name; false when it exists already, whoever made it.
// A videos directory that is missing is made, as streamlink makes the directories of its
// output file.
bool Reserve(const std::string& file) {
  const std::string reservation = RecordingReservation(file);
  UniqueFd fd = CreateExclusively(reservation);
  if (!fd.Valid() && errno == ENOENT) {
    std::error_code ignored;
    std::filesystem::create_directories(DirectoryPart(reservation), ignored);
    fd = CreateExclusively(reservation);
  }
  if (fd.Valid()) return true;
  if (errno == EEXIST) return false;
  throw std::system_error(errno, std::generic_category(),
                          "cannot reserve the recording name \"" + reservation + "\"");
}

// The reservation goes, and only an empty plain file of that name: it is all a reservation
// ever is, so nothing the user put there is touched.
void ReleaseName(const std::string& file) noexcept {
  try {
    const std::string reservation = RecordingReservation(file);
    struct stat info{};
    if (::lstat(reservation.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0) {
      ::unlink(reservation.c_str());
    }
  } catch (...) {
    // No memory for a path: the hidden file stays, holding a name nobody records under.
  }
}

// Settled: the name first, then the note, so that a crash in between leaves the note, which
// the next start settles again.
void Forget(const std::string& file) noexcept {
  ReleaseName(file);
  ForgetRecording(file);
}

// A remux worker has ended with the recording converted or left as it was.
void Converted(const std::string& recording) { Forget(recording); }

bool IsPlainFile(const std::string& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A journal entry may name any path it was bent to: only an absolute one of a recording's
// form is ever settled.
bool HasRecordingForm(const std::string& path) {
  return path.size() > 4 && path.front() == '/' && path.compare(path.size() - 3, 3, ".ts") == 0;
}

// Each directory's listing, read once however many recordings of a crashed run lie there.
using TListings = std::map<std::string, StrArray>;

void Resume(const TJournalEntry& entry, TListings& listings) {
  if (!HasRecordingForm(entry.recording)) {
    ForgetRecording(entry.recording);
    return;
  }
  // What a conversion of this recording left when the run was cut off: it is written anew.
  if (IsConvertedFormat(entry.format)) {
    const std::string directory = DirectoryPart(entry.recording);
    auto listing = listings.find(directory);
    if (listing == listings.end()) listing = listings.emplace(directory, ListDir(directory)).first;
    RemoveRemuxTemporaries(entry.recording, entry.format, listing->second);
  }
  SettleRecording(entry.recording, entry.format, TEmptyFile::Delete);
}

}  // namespace

std::string ReserveRecording(const TStream& stream) { return RecordingFileName(stream, Reserve); }

void AbandonRecording(const std::string& file) noexcept { Forget(file); }

void NoteRecordings(const std::vector<TJournalEntry>& recordings) noexcept {
  try {
    JournalRecordings(recordings);
  } catch (...) {
    // Without a journal entry the recordings still run; only a crash would strand them.
  }
}

void SettleRecording(const std::string& file, const std::string& format,
                     TEmptyFile empty) noexcept {
  try {
    if (!IsPlainFile(file)) {
      Forget(file);
      return;
    }
    std::uint64_t size = 0;
    try {
      size = FileSize(file);
    } catch (...) {
      // Left exactly as it is and in the journal, for the next start to try again.
      ReleaseName(file);
      return;
    }
    if (size == 0) {
      if (empty == TEmptyFile::Delete) DeleteFile(file);
      Forget(file);
    } else if (format == "ts") {
      Forget(file);
    } else {
      QueueRemux(file, format, Converted);
    }
  } catch (...) {
    // Background work shows and logs nothing; the file stays for the user.
  }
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
      Resume(entry, listings);
    } catch (...) {
      // This one stays in the journal; the others are settled all the same.
    }
  }
}
