#include "util/Directories.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>
#include <vector>

#include "util/Files.h"

std::string TempDir;

bool EndsWithSlash(const std::string& text) { return !text.empty() && text.back() == '/'; }

namespace {

// getcwd into a buffer that grows until the path fits: a working directory may be longer
// than PATH_MAX, and glibc then answers ERANGE for a buffer that is too small.
std::string WorkingDirectory() {
  std::vector<char> buffer(4096);
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) throw std::system_error(errno, std::generic_category(), "getcwd");
    buffer.resize(buffer.size() * 2);
  }
  return std::string(buffer.data());
}

}  // namespace

std::string BaseDir() {
  std::string dir = WorkingDirectory();
  if (!EndsWithSlash(dir)) dir += '/';
  return dir;
}

std::string DefaultVideosDir() { return BaseDir() + "videos/"; }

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

void PrepareTempDir() {
  TempDir = BaseDir() + "Dependencies/temp/";
  // A directory that cannot be created is not reported; whoever uses it fails later.
  if (!DirExists(TempDir)) CreateDir(TempDir);
  ClearDir(TempDir);
}

void PrepareVideosDir() {
  const std::string videos = DefaultVideosDir();
  if (!DirExists(videos)) CreateDir(videos);
}
