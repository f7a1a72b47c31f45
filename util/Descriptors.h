// The one owner of a file descriptor, and writing to one. Header only, so that the fetch
// helper, which links none of the program's libraries, shares it.
// Errors: nothing here throws; WriteAll, FlushFile and UniqueFd::Close answer 0 or the errno
// of the failure, OpenRetrying an invalid UniqueFd with errno telling why.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>
#include <utility>

// Owns one descriptor (or none: -1) and closes it when it goes.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  ~UniqueFd() { Close(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the one owned, then owns `fd`.
  void Reset(int fd = -1) {
    Close();
    fd_ = fd;
  }
  // The descriptor is gone either way: Linux releases it even when close() reports EINTR,
  // so that is no failure and is not retried.
  int Close() {
    const int fd = std::exchange(fd_, -1);
    if (fd < 0 || ::close(fd) == 0) return 0;
    return errno == EINTR ? 0 : errno;
  }

 private:
  int fd_;
};

// Opens the path, again after EINTR (a signal may land while open() waits, on a FIFO or a
// slow file system); on failure the result owns nothing and errno says why.
inline UniqueFd OpenRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

// Writes every byte, again after EINTR; a write that takes nothing counts as EIO.
inline int WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    if (written == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

// Makes what was written to the file durable (fsync: its data and its size).
inline int FlushFile(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }
