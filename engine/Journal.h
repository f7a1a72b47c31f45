// The recording journal: one small file under Dependencies/recordings/ for every recording
// this program has started and not yet settled (converted to its format, kept as a .ts or
// deleted as empty). A run cut off by a crash, SIGKILL or a power loss leaves its entries
// behind, and the next start settles those recordings as a normal end would have. Only
// recordings named in the journal are ever touched at start-up.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct TJournalEntry {
  std::string recording;  // absolute path of the .ts file streamlink writes
  std::string format;     // the stream's format when the recording started
};

// BaseDir() + "Dependencies/recordings/".
std::string JournalDir();
// The entry file of a recording (its name is a hash of the absolute path).
std::string JournalEntryPath(const std::string& recording);

// Notes a recording that is about to start. Nothing is noted when a file already exists
// at the path: that file is not this program's recording. The entry is written atomically
// and flushed to disk. Throws std::system_error with the OS reason when it cannot be written.
void JournalRecording(const std::string& recording, const std::string& format);
// Notes all the recordings a pass is about to start with one write and one flush, before
// any of them starts: several share one file, which goes once the last of them is settled
// (until then a crash leaves all of them to the next start, which settles a recording that
// is already settled as one that is gone, kept or empty). The same rule for existing files
// and the same errors as JournalRecording.
void JournalRecordings(const std::vector<TJournalEntry>& entries);
// The recording is settled: its entry goes. Silent; a missing entry is fine.
void ForgetRecording(const std::string& recording) noexcept;

// The entry text and its reading back; nullopt for anything that is not a whole entry.
std::string JournalEntryText(const TJournalEntry& entry);
std::optional<TJournalEntry> ParseJournalEntry(const std::string& text);
// Every whole entry of the journal; temporaries of an interrupted write are removed.
std::vector<TJournalEntry> ReadJournal();

// Start-up: settles every recording left in the journal, only while this process holds the
// base directory's lock (TakeBaseDirLock): the recordings of another running program are not
// interrupted. The temporary files of each entry's interrupted conversions go first. A missing
// recording and one of format "ts" only lose their entry, an empty one is deleted, any other is
// handed to the remux workers (which run in the background and clear the entry when they end).
// Never throws; an entry whose recording cannot be examined stays for the next start.
void ResumeInterruptedRecordings();
