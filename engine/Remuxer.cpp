#include "engine/Remuxer.h"

#include <sys/wait.h>

#include <array>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "util/Directories.h"
#include "util/Files.h"
#include "util/Processes.h"
#include "util/Texts.h"

namespace {

constexpr std::int32_t WorkerSlots = 1000;

// The last WorkerSlots workers started; older handles have been detached.
std::array<std::thread, WorkerSlots> workers;
std::int32_t lastWorker = 0;
std::mutex workersLock;

void FreeJob(TRemuxJob* job) {
  if (job == nullptr) return;
  delete[] job->path;
  delete[] job->format;
  delete job;
}

// The size, or 0 when it cannot be read: an unreadable output counts as no output.
std::uint64_t SizeOrZero(const std::string& path) {
  try {
    return FileSize(path);
  } catch (const std::exception&) {
    return 0;
  }
}

// Answers whether ffmpeg ran and ended normally with exit code 0. A missing or
// unstartable ffmpeg is simply a failed conversion.
bool RunFfmpeg(const std::string& recording, const std::string& temp) {
  try {
    TChildProcess child = TChildProcess::Spawn(
        BaseDir() + "Dependencies/ffmpeg",
        {"-loglevel", "error", "-y", "-i", recording, "-c:v", "copy", "-c:a", "copy", temp},
        TSpawnOptions{.dieWithParent = true});
    const int status = child.Wait();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

// Copy then delete, never rename: the recording goes only once a complete copy exists
// under the final name.
void ReplaceRecording(const std::string& recording, const std::string& temp,
                      const std::string& finalName) {
  if (FileExists(finalName)) DeleteFile(finalName);
  if (CopyFile(temp, finalName) && DeleteFile(temp)) {
    DeleteFile(recording);
    return;
  }
  if (CopyFile(temp, finalName)) {
    DeleteFile(temp);
    DeleteFile(recording);
  }
  // Two failed copies: the temporary file and the recording both stay.
}

void Convert(const std::string& recording, const std::string& format) {
  // FileSize may throw here; the caller ends the worker and nothing has been touched.
  if (!FileExists(recording) || FileSize(recording) == 0) return;
  const std::string finalName = RemuxFinalName(recording, format);
  const std::string temp = RemuxTempName(recording, format);
  if (RunFfmpeg(recording, temp) && FileExists(temp) && SizeOrZero(temp) > 0) {
    ReplaceRecording(recording, temp, finalName);
  } else if (FileExists(temp)) {
    DeleteFile(temp);
  }
}

}  // namespace

std::string RemuxFinalName(const std::string& recording, const std::string& format) {
  return DirectoryPart(recording) + FileNameNoExt(recording) + "." + format;
}

std::string RemuxTempName(const std::string& recording, const std::string& format) {
  return DirectoryPart(recording) + "." + FileNameNoExt(recording) + "." +
         RandomString(8, "abcdefghijklmnopqrstuvwxyz") + ".tmp." + format;
}

void InitRemuxer() {
  const std::lock_guard<std::mutex> lock(workersLock);
  for (std::thread& worker : workers) {
    // A joinable std::thread must never be overwritten; let a leftover run on its own.
    if (worker.joinable()) worker.detach();
  }
  lastWorker = 0;
}

void QueueRemux(const std::string& recording, const std::string& format) {
  TRemuxJob* job = new TRemuxJob{ToZeroTerminated(recording), ToZeroTerminated(format)};
  std::thread worker;
  try {
    worker = std::thread(RemuxWorker, job);
  } catch (const std::exception&) {
    // No thread: the recording stays as it is, like a conversion that failed.
    FreeJob(job);
    return;
  }
  const std::lock_guard<std::mutex> lock(workersLock);
  lastWorker += 1;
  if (lastWorker > WorkerSlots - 1) lastWorker = 0;
  std::thread& slot = workers[static_cast<std::size_t>(lastWorker)];
  // The handle pushed out of the ring is no longer waited for.
  if (slot.joinable()) slot.detach();
  slot = std::move(worker);
}

void RemuxWorker(TRemuxJob* job) {
  std::string recording;
  std::string format;
  try {
    recording = FromZeroTerminated(job->path);
    format = FromZeroTerminated(job->format);
  } catch (...) {
    FreeJob(job);
    return;
  }
  FreeJob(job);
  try {
    Convert(recording, format);
  } catch (...) {
    // A worker reports nothing and must never take the program down.
  }
}

void WaitForRemuxes() {
  for (std::size_t i = 0; i < workers.size(); ++i) {
    std::thread worker;
    {
      const std::lock_guard<std::mutex> lock(workersLock);
      worker = std::move(workers[i]);
    }
    if (worker.joinable()) worker.join();
  }
}
