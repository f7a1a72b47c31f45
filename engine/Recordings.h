// The life of one recording, from its name to its end: the name is reserved on the videos
// directory's own file system and noted in the journal before streamlink starts; when the
// recording ends it is settled (an empty file deleted, a "ts" one kept, any other handed to a
// remux worker); once deleted, kept or converted it is forgotten: its note and its
// reservation go. The scheduler, the stops, the start-up and the remux workers all go through
// here, and this is the one place that decides what becomes of an ended recording.
#pragma once

#include <string>
#include <vector>

#include "engine/Journal.h"
#include "engine/TransportStreams.h"

struct TStream;

// The names a pass reserves for the recordings it is about to start: one for each stream, in
// their order ("" where none could be had), and the journal's notes of them.
struct TReservedNames {
  std::vector<std::string> files;  // the .ts paths
  std::vector<std::string> notes;  // files of JournalReservations
};

// A free name for a new recording of each stream (RecordingFileName), reserved before anyone
// writes under it: the hidden file RecordingReservation of the name is created with
// O_CREAT|O_EXCL in the videos directory, so that the file system itself decides which names
// are the same (a case-insensitive one counts "News" and "NEWS" as one) and two programs
// sharing the directory never take one name, and it holds the base directory of the program
// that made it. Before any is made, the names are noted in the journal (JournalReservations)
// with one write, so that a crash before NoteRecordings leaves the next start the
// reservations to remove; a name lost to another program meanwhile gets a note of its own.
// A stream whose name cannot be reserved (no reservation can be created there: streamlink
// could not create its file either) gets "". A note that cannot be written is left out, as
// NoteRecordings leaves out its own. The caller holds StreamsLock. Never throws.
TReservedNames ReserveRecordings(const std::vector<const TStream*>& streams) noexcept;

// A reserved name whose recorder never came to be: the reservation goes, and no file is
// touched (whatever lies under the name is not this program's recording).
void AbandonRecording(const std::string& file) noexcept;

// Notes the recordings a pass is about to start in the journal, with one write, before any of
// them starts; once they are noted, the notes of their reservations go. Silent: without a
// note a recording still runs; only a crash would strand it.
void NoteRecordings(const std::vector<TJournalEntry>& recordings,
                    const TReservedNames& reserved) noexcept;

// What an ended recording does with a file that stayed empty.
enum class TEmptyFile { Delete, Keep };

// Settles a recording whose recorder has ended. Only a plain file is settled: a missing file,
// a link or anything else in the recording's place is left as it is and only forgotten. An
// empty file is deleted when asked; a recording of format "ts" stays as it is; any other is
// handed to a remux worker and forgotten when the worker ends. A file whose size cannot be
// read is left untouched and stays in the journal for the next start (its own name keeps it
// from any other recording from now on). `end` tells the conversion whether streamlink was
// stopped wherever it was. Never throws.
void SettleRecording(const std::string& file, const std::string& format, TEmptyFile empty,
                     TRecordingEnd end) noexcept;

// Start-up: settles every recording left in the journal, only while this process holds the
// base directory's lock (TakeBaseDirLock): the recordings of another running program are not
// interrupted. The temporary files of each entry's interrupted conversions go first, and its
// reservation goes with its entry. Then the reservations that a crash left before their
// recordings were noted go: those the notes of reservations name, when they hold this base
// directory (or are empty while no recording of the name exists); a reservation of another
// program that shares the videos directory holds that program's base directory and stays. A missing
// recording and one of format "ts" only lose their entry, an empty one is deleted, any other is
// handed to the remux workers (which run in the background and clear the entry when they end).
// Never throws; an entry whose recording cannot be examined stays for the next start.
void ResumeInterruptedRecordings();
