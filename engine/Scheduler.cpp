#include "engine/Scheduler.h"

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/Downloader.h"
#include "engine/Recordings.h"
#include "engine/Remuxer.h"
#include "util/GuiSeams.h"
#include "util/Timers.h"

// No thread runs before StartScheduler and SchedulerStopped starts true, so a StopScheduler
// without one returns after its first poll (StopPollMs).
std::atomic<bool> SchedulerRunning{false};
std::atomic<bool> SchedulerStopped{true};

TStatus* Notifier = nullptr;

namespace {

using StreamsGuard = std::lock_guard<std::recursive_mutex>;

// Frees the recorder and settles its file; answers nothing because the caller sets the
// status whatever happened to the file.
void EndRecorder(TStream& stream, TEmptyFile empty) {
  const bool hadRecorder = stream.recorder != nullptr;
  const std::string file = hadRecorder ? stream.recorder->OutputFile() : std::string();
  // Freeing a recorder whose process still runs stops streamlink wherever it is in its file.
  const TRecordingEnd end = hadRecorder && !stream.recorder->EndedByItself()
                                ? TRecordingEnd::stopped
                                : TRecordingEnd::byItself;
  FreeRecorder(stream);
  if (hadRecorder) SettleRecording(file, stream.format, empty, end);
}

// A recorder that cannot be created or started leaves the stream "downloading" without a
// live process, so the next pass ends it like a streamlink that exited at once. Creating the
// recorder starts nothing: its note goes into the journal first (see StartRecordings).
void PrepareRecording(TStream& stream, const std::string& file) {
  if (file.empty()) return;  // no name could be reserved
  try {
    stream.recorder = std::make_unique<TDownloader>(stream.link, file, Settings.maxResolution,
                                                    Settings.minResolution, Settings.streamTimeout);
  } catch (...) {
    // Contained: see above.
    AbandonRecording(file);
  }
}

// The recordings a pass starts: their names reserved (and noted before that), then all noted
// in the journal with one write and one flush, so that no moment of a crash loses one or
// strands its name, and only then started.
void StartRecordings(const std::vector<TStream*>& starting) {
  const TReservedNames reserved =
      ReserveRecordings(std::vector<const TStream*>(starting.begin(), starting.end()));
  std::vector<TJournalEntry> notes;
  for (std::size_t i = 0; i < starting.size(); ++i) {
    TStream& stream = *starting[i];
    PrepareRecording(stream, reserved.files[i]);
    if (stream.recorder) notes.push_back({stream.recorder->OutputFile(), stream.format});
  }
  NoteRecordings(notes, reserved);
  for (TStream* stream : starting) {
    try {
      if (stream->recorder) stream->recorder->Start();
    } catch (...) {
      // Contained: see PrepareRecording.
    }
    stream->status = "downloading";
    TimerStart(stream->durationTimer, StreamDuration(*stream));
  }
}

bool RecordingOver(TStream& stream) {
  return !stream.recorder || TimerElapsed(stream.durationTimer) || !stream.recorder->IsAlive();
}

void FinishRecording(TStream& stream) {
  EndRecorder(stream, TEmptyFile::Delete);
  stream.status = "idle";
  if (stream.monitor) TimerStart(stream.retryTimer, RetryDelayMs);
}

// The one step of a pass for one stream, chosen by its status. A stream to start is only
// handed back; the pass starts all of them together at its end.
void Step(TStream& stream, std::vector<TStream*>& starting) {
  if (stream.status == "checking") {
    starting.push_back(&stream);
  } else if (stream.status == "monitoring") {
    if (!stream.monitor) {
      stream.status = "idle";
    } else if (TimerCheck(stream.retryTimer, 0)) {
      stream.status = "checking";
    }
  } else if (stream.status == "downloading") {
    if (RecordingOver(stream)) FinishRecording(stream);
  } else if (stream.status == "idle") {
    if (stream.monitor) stream.status = "monitoring";
  }
}

}  // namespace

std::int64_t StreamDuration(const TStream& stream) {
  if (stream.fullDur) return FullDurationMs;
  return TimeToMs(stream.time);
}

void StartDownload(TStream& stream) {
  if (stream.status == "idle") stream.status = "checking";
}

void StopDownload(TStream& stream) {
  // An empty file is left alone here; only the end of a recording at a pass deletes it.
  EndRecorder(stream, TEmptyFile::Keep);
  stream.monitor = false;
  stream.status = "idle";
}

void StartMonitoring(TStream& stream) {
  const StreamsGuard lock(StreamsLock);
  if (stream.monitor) return;
  stream.monitor = true;
  TimerStart(stream.retryTimer, 0);
}

void StopMonitoring(TStream& stream) {
  const StreamsGuard lock(StreamsLock);
  stream.monitor = false;
}

void StopAllDownloads() {
  // No other thread touches the catalogue at shutdown; the re-entrant lock costs nothing.
  const StreamsGuard lock(StreamsLock);
  for (TStream& stream : Streams) StopDownload(stream);
}

void FreeRecorder(TStream& stream) { stream.recorder.reset(); }

bool Tick() {
  const StreamsGuard lock(StreamsLock);
  bool changed = false;
  std::vector<TStream*> starting;
  for (TStream& stream : Streams) {
    const std::string before = stream.status;
    try {
      Step(stream, starting);
    } catch (...) {
      // One stream's failure never ends the pass for the others.
    }
    if (stream.status != before) changed = true;
  }
  if (!starting.empty()) {
    StartRecordings(starting);
    changed = true;
  }
  return changed;
}

void SchedulerLoop() {
  while (SchedulerRunning.load()) {
    bool changed = false;
    try {
      const StreamsGuard lock(StreamsLock);
      changed = Tick();
    } catch (...) {
      // The thread outlives any failure of a pass.
    }
    if (changed && Notifier != nullptr) {
      try {
        Notifier->Notify();
      } catch (...) {
        // The next change notifies again.
      }
    }
    // The pass is the run's timer: a conversion that found no thread is tried again.
    RetryWaitingRemuxes();
    SleepMs(SchedulerPauseMs);
  }
  SchedulerStopped.store(true);
}

void StartScheduler() {
  SchedulerRunning.store(true);
  SchedulerStopped.store(false);
  try {
    std::thread(SchedulerLoop).detach();
  } catch (...) {
    // No thread: leave the flags so that StopScheduler does not wait for one.
    SchedulerRunning.store(false);
    SchedulerStopped.store(true);
    throw;
  }
}

void StopScheduler() {
  SchedulerRunning.store(false);
  do {
    SleepMs(StopPollMs);
  } while (!SchedulerStopped.load());
}

void TStatus::SetCallback(TUpdateList newCallback) { callback = std::move(newCallback); }

void TStatus::Notify() {
  if (pending.exchange(true)) return;
  try {
    QueueOnGuiThread([this] { RunCallback(); });
  } catch (...) {
    // Nothing was queued: let the next change try again.
    pending.store(false);
    throw;
  }
}

void TStatus::RunCallback() {
  // Cleared after the callback, also when it throws, so that notifications never stop.
  struct ClearPending {
    std::atomic<bool>& flag;
    ~ClearPending() { flag.store(false); }
  } clear{pending};
  if (callback) callback(false);
}

void CreateNotifier() {
  // One object for the life of the process: a queued RunCallback may still point at it, so a
  // second start-up (tests run several) starts it afresh instead of replacing it.
  if (Notifier == nullptr) Notifier = new TStatus();
  Notifier->callback = nullptr;
  Notifier->pending.store(false);
}
