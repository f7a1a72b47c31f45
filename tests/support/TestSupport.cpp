/*
 * Gives tests their surroundings: temporary directories, a changed working directory, recorded
 * messages, and small helpers for files, waiting and matching. The scoped classes set something up
 * in the constructor and undo it in the destructor, so the order of declaration decides the order
 * of clean-up. Setting up reports failure by an exception, while cleaning up passes over errors.
 */
#include "support/TestSupport.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

// GCC 12 warns falsely (-Wmaybe-uninitialized) inside <regex>'s own std::function members
// when it optimises for AddressSanitizer; only that header is spared, so the tests use it
// through MatchesWhole alone.
#if defined(__GNUC__) && !defined(__clang__)  // clang has no such warning
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#else
#include <regex>
#endif

#include "util/GuiSeams.h"

namespace {

std::string CurrentDir() {
  char buffer[PATH_MAX];
  if (getcwd(buffer, sizeof buffer) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "getcwd");
  }
  return buffer;
}

// Always answers 0, because any other value would make nftw stop and leave the rest of the tree.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

}  // namespace

TTempDir::TTempDir(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "XXXXXX";
  // mkdtemp writes the chosen name over the six X, so it needs the string's own buffer.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  path_ = pattern + "/";
}

TTempDir::~TTempDir() { RemoveTree(path_); }

TWorkingDirChange::TWorkingDirChange(const std::string& dir) : old_(CurrentDir()) {
  if (chdir(dir.c_str()) != 0) {
    throw std::system_error(errno, std::generic_category(), "chdir " + dir);
  }
}

TWorkingDirChange::~TWorkingDirChange() {
  if (chdir(old_.c_str()) != 0) {
    // Nothing sensible to do in a destructor; a temporary tree is still removed.
  }
}

bool CopiedWhole(const std::string& from, const std::string& to) {
  std::error_code error;
  return std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing,
                                    error) &&
         !error;
}

void RemoveTree(const std::string& path) {
  // Depth first, as a directory can be removed only once it is empty. Symbolic links are removed
  // themselves and not followed.
  nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool MatchesWhole(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

bool WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look, so that a condition met during the final sleep still counts, and a timeout of 0
  // checks once.
  return predicate();
}

MessageCapture::MessageCapture() {
  // The hook keeps a pointer to this object, so the destructor has to take it out again.
  SetMessageBox([this](const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.push_back(text);
  });
}

MessageCapture::~MessageCapture() { SetMessageBox(nullptr); }

std::vector<std::string> MessageCapture::Texts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return texts_;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void WriteExecutable(const std::string& path, const std::string& content) {
  {
    // The block closes the file before anyone can run it: Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path);
  }
  if (chmod(path.c_str(), 0755) != 0) throw std::runtime_error("chmod failed: " + path);
}
