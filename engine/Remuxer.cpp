#include "engine/Remuxer.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "engine/Journal.h"
#include "util/Directories.h"
#include "util/Files.h"
#include "util/Processes.h"
#include "util/Texts.h"

namespace {

constexpr std::int32_t WorkerSlots = 1000;
// A temporary conversion is named "." B "." TempLetters random letters TempMark F.
constexpr std::size_t TempLetters = 8;
constexpr std::string_view TempMark = ".tmp.";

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
// unstartable ffmpeg is simply a failed conversion. ffmpeg leads a process group of its
// own, so that Ctrl-C in the terminal, which signals the whole foreground group, leaves a
// conversion running while the program shuts down in order and waits for it; it still
// dies with the program when the program itself is killed.
bool RunFfmpeg(const std::string& recording, const std::string& temp,
               const StrArray& inputOptions) {
  StrArray arguments = {"-loglevel", "error", "-y"};
  arguments.insert(arguments.end(), inputOptions.begin(), inputOptions.end());
  arguments.insert(arguments.end(), {"-i", recording, "-c:v", "copy", "-c:a", "copy", temp});
  try {
    TChildProcess child =
        TChildProcess::Spawn(BaseDir() + "Dependencies/ffmpeg", arguments,
                             TSpawnOptions{.newProcessGroup = true, .dieWithParent = true});
    const int status = child.Wait();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

// ffmpeg answers 0 even when it could not write the end of its output for want of space
// ("Error writing trailer ... No space left on device"). A conversion that leaves its file
// system without a free block may have been cut short that way, so it does not count.
bool FileSystemFull(const std::string& path) {
  struct statvfs info {};
  return ::statvfs(path.c_str(), &info) == 0 && info.f_bavail == 0;
}

// One ffmpeg run that leaves a non-empty temporary file; a failed run leaves none.
bool ConvertOnce(const std::string& recording, const std::string& temp,
                 const StrArray& inputOptions) {
  if (RunFfmpeg(recording, temp, inputOptions) && FileExists(temp) && SizeOrZero(temp) > 0 &&
      !FileSystemFull(temp)) {
    return true;
  }
  if (FileExists(temp)) DeleteFile(temp);
  return false;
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
  // A recording stopped by its length, by the user or at shutdown usually ends inside a
  // segment, and the cut AAC frame at its end makes the plain stream copy fail. The second
  // try drops the damaged packets and keeps everything before the cut.
  if (ConvertOnce(recording, temp, {}) ||
      ConvertOnce(recording, temp, {"-fflags", "+discardcorrupt"})) {
    ReplaceRecording(recording, temp, finalName);
  }
}

}  // namespace

std::string RemuxFinalName(const std::string& recording, const std::string& format) {
  return DirectoryPart(recording) + FileNameNoExt(recording) + "." + format;
}

std::string RemuxTempName(const std::string& recording, const std::string& format) {
  return DirectoryPart(recording) + "." + FileNameNoExt(recording) + "." +
         RandomString(static_cast<int>(TempLetters), "abcdefghijklmnopqrstuvwxyz") +
         std::string(TempMark) + format;
}

bool IsRemuxTempName(const std::string& name) {
  // "." B "." letters TempMark F, with B and F not empty and F without a dot.
  const std::string_view whole(name);
  const std::size_t mark = whole.rfind(TempMark);
  if (mark == std::string_view::npos) return false;
  const std::string_view format = whole.substr(mark + TempMark.size());
  const std::string_view head = whole.substr(0, mark);
  if (format.empty() || format.find('.') != std::string_view::npos) return false;
  if (head.size() < TempLetters + std::string_view(".B.").size()) return false;
  const std::string_view letters = head.substr(head.size() - TempLetters);
  const std::string_view hiddenBase = head.substr(0, head.size() - TempLetters);
  return hiddenBase.starts_with('.') && hiddenBase.ends_with('.') &&
         std::all_of(letters.begin(), letters.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

void RemoveRemuxTemporaries(const std::string& videosDir) {
  if (videosDir.empty()) return;
  for (const std::string& entry : ListDir(videosDir)) {
    if (EndsWithSeparator(entry) || !IsRemuxTempName(FileNamePart(entry))) continue;
    struct stat info {};
    // Only plain files: a link or anything else with such a name was not made by a worker.
    if (::lstat(entry.c_str(), &info) == 0 && S_ISREG(info.st_mode)) DeleteFile(entry);
  }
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
    // Settled, whatever the outcome; a recording whose size could not be read stays in the
    // journal for the next start.
    ForgetRecording(recording);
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
