#include "support/TestSupport.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "util/GuiSeams.h"

namespace {

std::string CurrentDir() {
  char buffer[PATH_MAX];
  if (getcwd(buffer, sizeof buffer) == nullptr) throw std::runtime_error("getcwd failed");
  return buffer;
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

}  // namespace

TempBaseDir::TempBaseDir(bool withSpace) : oldCwd_(CurrentDir()) {
  std::string pattern = withSpace ? "/tmp/kestrola test XXXXXX" : "/tmp/kestrola-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern + "/";
  if (chdir(path_.c_str()) != 0) throw std::runtime_error("chdir failed");
}

TempBaseDir::~TempBaseDir() {
  if (chdir(oldCwd_.c_str()) != 0) {
    // Nothing sensible to do in a destructor; the tree is still removed below.
  }
  RemoveTree(path_);
}

void RemoveTree(const std::string& path) {
  nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return predicate();
}

MessageCapture::MessageCapture() {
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

void WriteExecutable(const std::string& path, const std::string& content) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path);
  }
  if (chmod(path.c_str(), 0755) != 0) throw std::runtime_error("chmod failed: " + path);
}
