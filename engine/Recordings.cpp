#include "engine/Recordings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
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

bool EntryExists(const std::string& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0;
}

// What a reservation holds: the base directory of the program that made it, so that a start
// of that base directory tells its own reservations from those of another program sharing
// the videos directory. Empty when the working directory cannot be read.
std::string ReservationMark() noexcept {
  try {
    return BaseDir();
  } catch (...) {
    return {};
  }
}

// Creates the reservation of a candidate name; false when it exists already, whoever made it.
// A videos directory that is missing is made, as streamlink makes the directories of its
// output file.
bool Reserve(const std::string& file) {
  const std::string reservation = RecordingReservation(file);
  const std::string mark = ReservationMark();
  UniqueFd fd = CreateExclusively(reservation);
  if (!fd.Valid() && errno == ENOENT) {
    std::error_code ignored;
    std::filesystem::create_directories(DirectoryPart(reservation), ignored);
    fd = CreateExclusively(reservation);
  }
  if (fd.Valid()) {
    // Unmarked (a failed write, a crash first) it still holds the name, and counts as ours
    // only where no recording of it exists.
    WriteAll(fd.Get(), mark);
    return true;
  }
  if (errno == EEXIST) return false;
  throw std::system_error(errno, std::generic_category(),
                          "cannot reserve the recording name \"" + reservation + "\"");
}

enum class TReservationOwner {
  ThisBase,  // holds this base directory
  Unmarked,  // empty: made before reservations were marked, or cut off before its mark
  Other,     // another program's, or no reservation at all
};

TReservationOwner OwnerOf(const std::string& reservation) {
  struct stat info{};
  if (::lstat(reservation.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return TReservationOwner::Other;
  }
  if (info.st_size == 0) return TReservationOwner::Unmarked;
  const std::string mark = ReservationMark();
  if (mark.empty() || static_cast<std::size_t>(info.st_size) != mark.size()) {
    return TReservationOwner::Other;
  }
  return ReadTextIfPresent(reservation) == mark ? TReservationOwner::ThisBase
                                                : TReservationOwner::Other;
}

// The reservation goes, and only one this program made: an empty plain file or one holding
// this base directory, so that nothing the user or another program put there is touched.
void ReleaseName(const std::string& file) noexcept {
  try {
    const std::string reservation = RecordingReservation(file);
    if (OwnerOf(reservation) != TReservationOwner::Other) ::unlink(reservation.c_str());
  } catch (...) {
    // No memory for a path: the hidden file stays, holding a name nobody records under.
  }
}

// A reservation noted before it was made whose recording was never noted: the run was cut
// off before its streamlink started, so an empty one beside an existing recording of that
// name is another's (a program that does not mark its reservations).
void ReleaseUnnoted(const std::string& recording) noexcept {
  try {
    const std::string reservation = RecordingReservation(recording);
    const TReservationOwner owner = OwnerOf(reservation);
    if (owner == TReservationOwner::ThisBase ||
        (owner == TReservationOwner::Unmarked && !EntryExists(recording))) {
      ::unlink(reservation.c_str());
    }
  } catch (...) {
    // It stays for the next start.
  }
}

std::string NoteReservations(const std::vector<std::string>& recordings) noexcept {
  try {
    return JournalReservations(recordings);
  } catch (...) {
    return {};  // without the note a crash before the recordings' note strands the names
  }
}

// The name chosen for the stream, reserved; when another program has taken it since it was
// chosen, the next free one, each noted on its own before it is reserved.
std::string ReserveChosen(const TStream& stream, const std::string& chosen,
                          const std::set<std::string>& pass, std::vector<std::string>& notes) {
  if (Reserve(chosen)) return chosen;
  return RecordingFileName(stream, [&](const std::string& file) {
    if (pass.contains(file)) return false;
    notes.push_back(NoteReservations({file}));
    return Reserve(file);
  });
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
  // The run that recorded it was cut off, and streamlink with it, wherever it was.
  SettleRecording(entry.recording, entry.format, TEmptyFile::Delete, TRecordingEnd::stopped);
}

}  // namespace

TReservedNames ReserveRecordings(const std::vector<const TStream*>& streams) noexcept {
  TReservedNames reserved;
  try {
    // First every name is chosen, free on the disk and not given to another stream of the
    // pass, then noted, and only then reserved.
    std::vector<std::string> chosen(streams.size());
    std::set<std::string> pass;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      try {
        chosen[i] = RecordingFileName(*streams[i], [&](const std::string& file) {
          return !pass.contains(file) && !EntryExists(RecordingReservation(file));
        });
        pass.insert(chosen[i]);
      } catch (...) {
        chosen[i].clear();  // no free name: no recording
      }
    }
    std::vector<std::string> noting;
    for (const std::string& file : chosen) {
      if (!file.empty()) noting.push_back(file);
    }
    reserved.notes.push_back(NoteReservations(noting));
    for (std::size_t i = 0; i < streams.size(); ++i) {
      std::string file;
      try {
        if (!chosen[i].empty()) file = ReserveChosen(*streams[i], chosen[i], pass, reserved.notes);
      } catch (...) {
        file.clear();  // no reservation can be made there
      }
      reserved.files.push_back(file);
    }
  } catch (...) {
    // No memory: the streams not reached get no name.
  }
  reserved.files.resize(streams.size());
  return reserved;
}

void AbandonRecording(const std::string& file) noexcept { Forget(file); }

void NoteRecordings(const std::vector<TJournalEntry>& recordings,
                    const TReservedNames& reserved) noexcept {
  try {
    JournalRecordings(recordings);
  } catch (...) {
    // Without a journal entry the recordings still run; only a crash would strand them. The
    // notes of their reservations stay, so that at least the names do not stay taken.
    return;
  }
  for (const std::string& note : reserved.notes) ForgetReservations(note);
}

void SettleRecording(const std::string& file, const std::string& format, TEmptyFile empty,
                     TRecordingEnd end) noexcept {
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
      QueueRemux(file, format, Converted, end);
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
  std::set<std::string> noted;
  for (const TJournalEntry& entry : entries) {
    try {
      noted.insert(entry.recording);
      Resume(entry, listings);
    } catch (...) {
      // This one stays in the journal; the others are settled all the same.
    }
  }
  // Reservations a crash left between their making and their recordings' note.
  try {
    for (const TReservationsNote& note : ReadReservationsNotes()) {
      for (const std::string& recording : note.recordings) {
        if (HasRecordingForm(recording) && !noted.contains(recording)) ReleaseUnnoted(recording);
      }
      ForgetReservations(note.file);
    }
  } catch (...) {
    // What is left is found at the next start.
  }
}
