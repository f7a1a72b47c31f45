#include "util/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "util/Texts.h"

namespace {

constexpr std::size_t kReadBlock = 8192;
constexpr mode_t kNewFileMode = 0666;
constexpr mode_t kPrivateFileMode = 0600;
constexpr int kMaxLinkHops = 40;  // as the kernel's own limit
constexpr int kFreeNameAttempts = 1000;
constexpr mode_t kNewDirMode = 0777;
constexpr int kTempNameAttempts = 16;
const char* const kTempAlphabet = "abcdefghijklmnopqrstuvwxyz";

[[noreturn]] void ThrowErrno(int error, const std::string& what, const std::string& path) {
  throw std::system_error(error, std::generic_category(), what + " \"" + path + "\"");
}

// Owns an open directory stream.
class DirStream {
 public:
  explicit DirStream(DIR* dir) : dir_(dir) {}
  ~DirStream() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  DIR* Get() const { return dir_; }

 private:
  DIR* dir_;
};

ssize_t ReadRetrying(int fd, char* buffer, std::size_t size) {
  ssize_t got;
  do {
    got = ::read(fd, buffer, size);
  } while (got < 0 && errno == EINTR);
  return got;
}

struct DirEntry {
  std::string name;
  bool isDir = false;  // a real directory, not a link to one
};

bool IsRealDirAt(int dirFd, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat info{};
  return ::fstatat(dirFd, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

// Reads the whole directory behind dirFd in the OS order, without "." and "..". Reading
// first and acting afterwards keeps deletions from disturbing readdir.
std::vector<DirEntry> ReadEntries(int dirFd) {
  std::vector<DirEntry> entries;
  // The stream gets its own descriptor so that dirFd stays usable for the *at calls.
  UniqueFd streamFd(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (!streamFd.Valid()) return entries;
  DirStream dir(::fdopendir(streamFd.Get()));
  if (dir.Get() == nullptr) return entries;
  streamFd.Release();      // the stream owns it now
  ::rewinddir(dir.Get());  // the duplicate shares the offset of dirFd
  while (const dirent* entry = ::readdir(dir.Get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({name, IsRealDirAt(dirFd, *entry)});
  }
  return entries;
}

void ClearDirAt(int dirFd);

void RemoveEntryAt(int dirFd, const DirEntry& entry) {
  const char* name = entry.name.c_str();
  if (!entry.isDir) {
    ::unlinkat(dirFd, name, 0);
    return;
  }
  {
    // O_NOFOLLOW: an entry swapped for a link since it was read is never entered.
    const UniqueFd child(::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (child.Valid()) ClearDirAt(child.Get());
  }
  if (::unlinkat(dirFd, name, AT_REMOVEDIR) != 0 && errno == ENOTDIR) ::unlinkat(dirFd, name, 0);
}

void ClearDirAt(int dirFd) {
  for (const DirEntry& entry : ReadEntries(dirFd)) RemoveEntryAt(dirFd, entry);
}

std::string WithSeparator(const std::string& directory) {
  return EndsWithSeparator(directory) ? directory : directory + "/";
}

std::size_t LastSeparator(const std::string& path) { return path.find_last_of("/\\"); }

// The directory of a real path, up to and including its last "/"; a backslash is an
// ordinary byte of a name here.
std::string SlashDirectory(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Answers 0 or the errno; EEXIST when the new name is taken.
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: look first, accepting the small race it leaves.
  struct stat info{};
  if (::lstat(to.c_str(), &info) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

bool EndsWithSeparator(const std::string& path) {
  return !path.empty() && (path.back() == '/' || path.back() == '\\');
}

std::string DirectoryPart(const std::string& path) {
  const std::size_t separator = LastSeparator(path);
  if (separator == std::string::npos) return {};
  return path.substr(0, separator + 1);
}

std::string FileNamePart(const std::string& path) {
  const std::size_t separator = LastSeparator(path);
  if (separator == std::string::npos || separator + 1 == path.size()) return path;
  return path.substr(separator + 1);
}

std::string FileNameNoExt(const std::string& path) {
  std::string name = FileNamePart(path);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::string CurrentDirSlash() {
  // A buffer that grows until the path fits: a working directory may be longer than
  // PATH_MAX, and getcwd then answers ERANGE.
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) ThrowErrno(errno, "cannot read the working directory", ".");
    buffer.resize(buffer.size() * 2);
  }
  std::string dir(buffer.data());
  if (dir.back() != '/') dir += '/';
  return dir;
}

bool FileExists(const std::string& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

bool DirExists(const std::string& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::uint64_t FileSize(const std::string& path) {
  // O_NONBLOCK keeps a FIFO from blocking the open; it does not affect fstat.
  const UniqueFd fd = OpenRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (!fd.Valid()) ThrowErrno(errno, "cannot open", path);
  struct stat info{};
  if (::fstat(fd.Get(), &info) != 0) ThrowErrno(errno, "cannot examine", path);
  if (S_ISDIR(info.st_mode)) ThrowErrno(EISDIR, "cannot take the size of", path);
  return static_cast<std::uint64_t>(info.st_size);
}

std::string ReadAllText(const std::string& path) {
  std::optional<std::string> content = ReadTextIfPresent(path);
  if (!content) ThrowErrno(ENOENT, "cannot open", path);
  return std::move(*content);
}

std::optional<std::string> ReadTextIfPresent(const std::string& path) {
  const UniqueFd fd = OpenRetrying(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (!fd.Valid()) {
    if (errno == ENOENT) return std::nullopt;
    ThrowErrno(errno, "cannot open", path);
  }
  std::string content;
  std::array<char, kReadBlock> block;
  // A short block is not the end: pipes, FUSE and network file systems may answer less
  // than asked. Only a read that gives nothing is.
  while (true) {
    const ssize_t got = ReadRetrying(fd.Get(), block.data(), block.size());
    if (got < 0) ThrowErrno(errno, "cannot read", path);
    if (got == 0) break;
    content.append(block.data(), static_cast<std::size_t>(got));
  }
  return content;
}

void WriteAllText(const std::string& path, const std::string& text) {
  UniqueFd fd = OpenRetrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kNewFileMode);
  if (!fd.Valid()) ThrowErrno(errno, "cannot create", path);
  if (const int error = WriteAll(fd.Get(), text)) ThrowErrno(error, "cannot write", path);
  if (const int error = fd.Close()) ThrowErrno(error, "cannot close", path);
}

std::string ResolveLinks(const std::string& path) {
  std::string current = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat info{};
    if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
    std::vector<char> target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1);
    ssize_t length;
    while ((length = ::readlink(current.c_str(), target.data(), target.size())) >= 0 &&
           static_cast<std::size_t>(length) == target.size()) {
      target.resize(target.size() * 2);  // the link changed since lstat; try again
    }
    if (length < 0) ThrowErrno(errno, "cannot read the link", current);
    const std::string next(target.data(), static_cast<std::size_t>(length));
    if (next.empty()) ThrowErrno(ENOENT, "cannot follow the empty link", current);
    current = next.front() == '/' ? next : SlashDirectory(current) + next;
  }
  ThrowErrno(ELOOP, "cannot resolve the links of", path);
}

void WriteFileAtomic(const std::string& path, const std::string& text) {
  // Replacing a link would cut it from the file it names; the file itself is replaced.
  const std::string target = ResolveLinks(path);
  struct stat old{};
  const bool replacing = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);

  std::string tempPath;
  UniqueFd fd;
  int openError = 0;
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    tempPath = target + ".tmp-" + RandomString(8, kTempAlphabet);
    // Private until the old file's mode is set, so that a private file is never readable
    // by others through its temporary.
    fd = OpenRetrying(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                      replacing ? kPrivateFileMode : kNewFileMode);
    if (fd.Valid()) break;
    openError = errno;
    if (openError != EEXIST) break;
  }
  if (!fd.Valid()) ThrowErrno(openError, "cannot create a temporary file for", path);

  const auto fail = [&](int error, const char* what) {
    fd.Close();
    ::unlink(tempPath.c_str());
    ThrowErrno(error, what, path);
  };
  if (const int error = WriteAll(fd.Get(), text)) fail(error, "cannot write");
  if (replacing) {
    // The owner first: a change of owner clears the set-id bits that the mode then restores.
    // Without the right to give the file away we keep at least its group when we may.
    if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
        ::fchown(fd.Get(), old.st_uid, old.st_gid) != 0) {
      [[maybe_unused]] const int kept = ::fchown(fd.Get(), static_cast<uid_t>(-1), old.st_gid);
    }
    if (::fchmod(fd.Get(), old.st_mode & 07777) != 0) fail(errno, "cannot set the mode of");
  }
  if (const int error = FlushFile(fd.Get())) fail(error, "cannot flush");
  if (const int error = fd.Close()) fail(error, "cannot close");
  if (::rename(tempPath.c_str(), target.c_str()) != 0) fail(errno, "cannot replace");

  // Make the rename itself durable.
  if (const int error = FlushDirectory(SlashDirectory(target))) {
    ThrowErrno(error, "cannot flush the directory of", path);
  }
}

int FlushDirectory(const std::string& directory) {
  const UniqueFd dirFd(OpenRetrying(directory.empty() ? "." : directory.c_str(),
                                    O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.Valid()) return errno;
  return ::fsync(dirFd.Get()) == 0 || errno == EINVAL ? 0 : errno;
}

std::string RenameToFreeName(const std::string& path, const std::string& stem) {
  int error = EEXIST;
  for (int n = 1; n <= kFreeNameAttempts && error == EEXIST; ++n) {
    const std::string name = n == 1 ? stem : stem + "-" + std::to_string(n);
    error = RenameNoReplace(path, name);
    if (error == 0) return name;
  }
  ThrowErrno(error, "cannot move aside", path);
}

TFileLock::TFileLock(const std::string& path) {
  fd_ = OpenRetrying(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kNewFileMode);
  // A lock file left by another user, or a read-only directory: a lock needs no writing.
  if (!fd_.Valid() && (errno == EACCES || errno == EROFS)) {
    fd_ = OpenRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  if (!fd_.Valid()) ThrowErrno(errno, "cannot open the lock file", path);
  int result;
  do {
    result = ::flock(fd_.Get(), LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) {
    held_ = true;
  } else if (errno != EWOULDBLOCK) {
    const int error = errno;
    fd_.Close();
    ThrowErrno(error, "cannot lock", path);
  }
}

bool CreateDir(const std::string& path) { return ::mkdir(path.c_str(), kNewDirMode) == 0; }

StrArray ListDir(const std::string& directory) {
  const std::string prefix = WithSeparator(directory);
  StrArray result;
  const UniqueFd fd = OpenRetrying(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!fd.Valid()) return result;
  for (const DirEntry& entry : ReadEntries(fd.Get())) {
    result.push_back(prefix + entry.name + (entry.isDir ? "/" : ""));
  }
  return result;
}

void ClearDir(const std::string& directory) {
  std::string path = directory;
  // Without the trailing "/", which would make the kernel follow a link after all.
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return;
  const UniqueFd fd = OpenRetrying(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd.Valid()) ClearDirAt(fd.Get());
}

bool DeleteFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

void RemoveStaleTemporaries(const std::string& path) {
  // The temporaries lie beside the file that saves replace, which a link may name.
  std::string target;
  try {
    target = ResolveLinks(path);
  } catch (const std::system_error&) {
    return;
  }
  const std::string prefix = target.substr(SlashDirectory(target).size()) + ".tmp-";
  std::string directory = SlashDirectory(target);
  if (directory.empty()) directory = "./";
  for (const std::string& entry : ListDir(directory)) {
    if (EndsWithSeparator(entry)) continue;  // only files of ours, never a directory
    if (entry.compare(directory.size(), prefix.size(), prefix) == 0) DeleteFile(entry);
  }
}
