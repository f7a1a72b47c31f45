// Shared test helpers: temporary directories, waiting for a condition,
// capturing message boxes, naming parameterised cases.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// A temporary directory (ending with "/") whose tree is removed on destruction.
class TTempDir {
 public:
  explicit TTempDir(const std::string& prefix = "kestrola-test-");
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Makes the directory the working directory; the old one comes back on destruction.
class TWorkingDirChange {
 public:
  explicit TWorkingDirChange(const std::string& dir);
  ~TWorkingDirChange();
  TWorkingDirChange(const TWorkingDirChange&) = delete;
  TWorkingDirChange& operator=(const TWorkingDirChange&) = delete;

 private:
  std::string old_;
};

// A fresh temporary directory (its name contains a space when asked) made the working
// directory, as the program keeps its files in its working directory; the old working
// directory comes back before the tree is removed.
class TempBaseDir {
 public:
  explicit TempBaseDir(bool withSpace = false)
      : dir_(withSpace ? "kestrola test " : "kestrola-test-"), cwd_(dir_.Path()) {}
  // The directory, ending with "/".
  const std::string& Path() const { return dir_.Path(); }

 private:
  TTempDir dir_;
  TWorkingDirChange cwd_;
};

// Names a parameterised test after the "name" field of its case.
struct CaseName {
  template <typename T>
  std::string operator()(const ::testing::TestParamInfo<T>& info) const {
    return info.param.name;
  }
};

// Whether the whole text matches the ECMAScript regular expression.
bool MatchesWhole(const std::string& text, const std::string& pattern);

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

// The file's lines without their line ends; empty for a missing file.
std::vector<std::string> ReadLines(const std::string& path);
// Writes an executable file (mode 0755) with the given content.
void WriteExecutable(const std::string& path, const std::string& content);
// Removes a directory tree (links are removed, never followed).
void RemoveTree(const std::string& path);
// Copies a file to a new one; false when it could not be copied whole (a full disk, say).
bool CopiedWhole(const std::string& from, const std::string& to);
