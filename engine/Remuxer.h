// Remux workers: a finished .ts recording is converted by Dependencies/ffmpeg (stream copy)
// in a thread of its own and replaces the recording under the target extension.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "engine/TransportStreams.h"
#include "util/Arrays.h"

// Told, on the worker's thread, that a worker has ended: the recording is converted, or left
// as it was by a conversion that failed.
using TRemuxEnd = void (*)(const std::string& recording);

// One conversion, owned by the worker that runs it.
struct TRemuxJob {
  std::string path;    // the recording
  std::string format;  // "mp4" or "mkv"
  TRemuxEnd ended = nullptr;
  TRecordingEnd end = TRecordingEnd::byItself;
};

// The formats a recording is converted to: "mp4" and "mkv".
bool IsConvertedFormat(const std::string& format);

// Final and temporary names for a recording. The temporary one is hidden in the recording's
// directory: "." stem "." RemuxTempLetters random letters ".tmp." format.
inline constexpr std::size_t RemuxTempLetters = 8;
inline constexpr const char* RemuxTempAlphabet = "abcdefghijklmnopqrstuvwxyz";
std::string RemuxFinalName(const std::string& recording, const std::string& format);
std::string RemuxTempName(const std::string& recording, const std::string& format);

// Whether a file name is that of a conversion temporary for the given stem (the recording's
// name without its extension) and format.
bool IsRemuxTempNameOf(const std::string& name, const std::string& stem, const std::string& format);
// Removes the temporary files that conversions of this recording left when the program was
// killed during them: plain files of that form beside the recording, nothing else. Called
// only for recordings the journal names, so that the live conversion of another program
// that shares the videos directory is never touched. The files are looked for in a listing
// of the recording's directory (ListDir) that the caller has read, so that the recordings of
// one directory need one listing between them.
void RemoveRemuxTemporaries(const std::string& recording, const std::string& format,
                            const StrArray& listing);

// Prepares the ring of 1000 worker handles and its lock.
void InitRemuxer();
// Queues the conversion of the recording and returns at once; a worker thread takes it. When
// no thread can be made (no room for its stack) the conversion waits, never dropped: the next
// worker to end takes it, RetryWaitingRemuxes tries again while no worker runs, and
// WaitForRemuxes runs it itself at the latest. `ended` is told when the worker has converted
// the recording or failed to (not when its size could not be read: the recording then stays
// as it is, unsettled).
void QueueRemux(const std::string& recording, const std::string& format, TRemuxEnd ended = nullptr,
                TRecordingEnd end = TRecordingEnd::byItself);
// The conversion itself; owns and frees the job first thing. Never throws. A worker thread
// runs it for each conversion it takes, then gives up its slot in the ring, so that its
// thread is gone at once, stack and all: a run keeps no memory of its finished conversions.
void RemuxWorker(std::unique_ptr<TRemuxJob> job);
// Tries again to start a worker for the conversions that wait for a thread, when no worker
// runs that would take them; called on a short timer (each scheduler pass, each tick of the
// finishing window).
void RetryWaitingRemuxes();
// Waits until every conversion queued in this run has ended, those whose worker left the ring
// included; conversions that still wait for a thread, with no worker to take them, run on the
// calling thread.
void WaitForRemuxes();
// Conversions queued and not yet ended, those waiting for a thread included.
int UnfinishedRemuxes();
