#include "util/Directories.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "util/Files.h"

std::string TempDir;

bool EndsWithSlash(const std::string& text) { return !text.empty() && text.back() == '/'; }

std::string BaseDir() { return CurrentDirSlash(); }

std::string DefaultVideosDir() { return BaseDir() + "videos/"; }

std::string DependenciesDir() { return BaseDir() + "Dependencies/"; }

bool EnsureDependenciesDir() {
  const std::string directory = DependenciesDir();
  return DirExists(directory) || CreateDir(directory);
}

std::string FfmpegPath() { return DependenciesDir() + "ffmpeg"; }

std::string KeptAsideName(const std::string& path) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H-%M-%S", &local);
  return path + ".unreadable-" + stamp;
}

std::string MoveAside(const std::string& path) {
  return RenameToFreeName(path, KeptAsideName(path));
}

std::string InstanceLockFile() { return BaseDir() + "kestrola.lock"; }

namespace {

// Held for the life of the process; replaced only when a test starts in another directory.
std::unique_ptr<TFileLock> instanceLock;
std::string instanceLockPath;
std::mutex instanceLockGuard;

}  // namespace

TBaseDirLock TakeBaseDirLock(std::string* reason) {
  const std::string path = InstanceLockFile();
  const std::lock_guard<std::mutex> guard(instanceLockGuard);
  if (instanceLock && instanceLockPath == path) return TBaseDirLock::Held;
  std::unique_ptr<TFileLock> lock;
  try {
    lock = std::make_unique<TFileLock>(path);
  } catch (const std::system_error& error) {
    if (reason != nullptr) *reason = error.what();
    return TBaseDirLock::Unavailable;
  }
  if (!lock->Held()) return TBaseDirLock::HeldByAnother;
  instanceLock = std::move(lock);
  instanceLockPath = path;
  return TBaseDirLock::Held;
}

bool HoldsBaseDirLock() {
  const std::lock_guard<std::mutex> guard(instanceLockGuard);
  return instanceLock && instanceLockPath == InstanceLockFile();
}

bool EnsureOwnDirectory(const std::string& path) {
  std::string entry = path;
  while (entry.size() > 1 && entry.back() == '/') entry.pop_back();
  struct stat info{};
  if (::lstat(entry.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
    // A link goes as a link. A file of ours it is not either, but it may be someone's
    // work: it is kept under a new name instead.
    if (S_ISLNK(info.st_mode)) {
      ::unlink(entry.c_str());
    } else {
      try {
        RenameToFreeName(entry, entry + ".not-a-directory");
      } catch (const std::system_error&) {
        return false;
      }
    }
  }
  if (!DirExists(entry)) CreateDir(entry);
  return ::lstat(entry.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void PrepareTempDir() {
  TempDir = DependenciesDir() + "temp/";
  // A directory that cannot be made is not reported; whoever uses it fails later. Nothing
  // is emptied unless it is our own directory: a link there must not lead the clearing
  // into the directory it names.
  if (EnsureOwnDirectory(TempDir)) ClearDir(TempDir);
}

void PrepareVideosDir() {
  const std::string videos = DefaultVideosDir();
  if (!DirExists(videos)) CreateDir(videos);
}
