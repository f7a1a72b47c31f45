// The recording journal: small files under Dependencies/recordings/ naming every recording
// this program has started and not yet settled (converted to its format, kept as a .ts or
// deleted as empty). A run cut off by a crash, SIGKILL or a power loss leaves them behind, and
// the next start settles those recordings as a normal end would have (engine/Recordings.h).
// Only recordings named in the journal are ever touched at start-up.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct TJournalEntry {
  std::string recording;  // absolute path of the .ts file streamlink writes
  std::string format;     // the stream's format when the recording started
};

// DependenciesDir() + "recordings/".
std::string JournalDir();
// Start-up, before ReadJournal: forgets which journal file names which recording, so that
// a start (tests make several in one process) knows only the files it reads itself.
void InitJournal();

// Notes the recordings a pass is about to start (one or more) in one journal file, with one
// write and one flush, before any of them starts. The file goes once the last of them is
// settled; until then a crash leaves all of them to the next start, which settles a recording
// that is already settled as one that is gone, kept or empty. Nothing is noted for a path where
// a file already exists: that file is not this program's recording. Throws std::system_error
// with the OS reason when the file cannot be written.
void JournalRecordings(const std::vector<TJournalEntry>& entries);
// Notes the names a pass is about to reserve (the recordings' paths; their reservations are
// RecordingReservation of each), with one write and one flush, before any of them is
// reserved: a crash before JournalRecordings then leaves the next start the reservations it
// made, to remove. Answers the note's file, for ForgetReservations once the recordings are
// noted ("" when there is nothing to note). Throws std::system_error with the OS reason.
std::string JournalReservations(const std::vector<std::string>& recordings);
// The note of reservations goes. Silent.
void ForgetReservations(const std::string& file) noexcept;
struct TReservationsNote {
  std::string file;
  std::vector<std::string> recordings;  // whose reservations the pass was about to make
};
// Every note of reservations in the journal, for the start-up to remove what they name and
// then the notes; temporaries of an interrupted write and notes whose content does not belong
// to their name are removed.
std::vector<TReservationsNote> ReadReservationsNotes();

// The recording is settled: its journal file goes when it names no other unsettled one.
// Silent; a recording the journal does not name is fine.
void ForgetRecording(const std::string& recording) noexcept;

// A journal file's text and its reading back; nullopt for anything that is not a whole file.
std::string JournalText(const std::vector<TJournalEntry>& entries);
std::optional<std::vector<TJournalEntry>> ParseJournalText(const std::string& text);
// Every recording the journal names; temporaries of an interrupted write and journal files
// whose content does not belong to their name are removed, and files of any other name are
// left alone.
std::vector<TJournalEntry> ReadJournal();
