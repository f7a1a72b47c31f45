// Stream states and the scheduler thread that advances every stream once a second.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "catalogue/Functionality.h"

inline constexpr std::int64_t SchedulerPauseMs = 1000;
inline constexpr std::int64_t RetryDelayMs = 30000;
inline constexpr std::int64_t FullDurationMs = 2000000000;
inline constexpr std::int64_t StopPollMs = 100;

std::int64_t StreamDuration(const TStream& stream);

// Per-stream operations. StartDownload/StopDownload: the caller holds StreamsLock.
void StartDownload(TStream& stream);
void StopDownload(TStream& stream);
// These two take StreamsLock themselves.
void StartMonitoring(TStream& stream);
void StopMonitoring(TStream& stream);
void StopAllDownloads();
void FreeRecorder(TStream& stream);

// One pass over Streams with StreamsLock held; answers whether any status text changed.
// A failure with one stream is contained to that stream; the pass itself throws only when
// it cannot run at all (the lock, or no memory to copy a status text).
bool Tick();
void SchedulerLoop();
void StartScheduler();
void StopScheduler();

extern std::atomic<bool> SchedulerRunning;  // "running"
extern std::atomic<bool> SchedulerStopped;  // "stopped"

using TUpdateList = std::function<void(bool redraw)>;

// Coalesces status changes into at most one queued call on the GUI thread.
class TStatus {
 public:
  void SetCallback(TUpdateList callback);
  void Notify();       // scheduler thread
  void RunCallback();  // GUI thread

  TUpdateList callback;
  std::atomic<bool> pending{false};
};

// Created at start-up after the catalogue is loaded; lives until the process ends.
extern TStatus* Notifier;
void CreateNotifier();
