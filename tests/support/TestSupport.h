// Shared test helpers: a temporary base directory, waiting for a condition, capturing
// message boxes and queued GUI calls.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// Creates a fresh directory under /tmp (its name contains a space when asked) and makes it
// the working directory; restores the old working directory and removes the tree on exit.
class TempBaseDir {
 public:
  explicit TempBaseDir(bool withSpace = false);
  ~TempBaseDir();
  TempBaseDir(const TempBaseDir&) = delete;
  TempBaseDir& operator=(const TempBaseDir&) = delete;
  // The directory, ending with "/".
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::string oldCwd_;
};

// Polls the predicate every 10 ms; answers whether it became true within the timeout.
bool WaitFor(const std::function<bool()>& predicate,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Captures every ShowMessage text while alive; restores the default afterwards.
class MessageCapture {
 public:
  MessageCapture();
  ~MessageCapture();
  std::vector<std::string> Texts() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

// Writes an executable file (mode 0755) with the given content.
void WriteExecutable(const std::string& path, const std::string& content);
// Removes a directory tree (links are removed, never followed).
void RemoveTree(const std::string& path);
