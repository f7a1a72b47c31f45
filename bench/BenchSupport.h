// What several benchmarks share.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "util/Files.h"

namespace bench {

// A scratch working directory (the base directory of what runs in it) inside the parent
// directory; removed at the end.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& parent = "/tmp") {
    std::string pattern = parent + "/kestrola-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
    path_ = pattern + "/";
    if (getcwd(oldCwd_, sizeof oldCwd_) == nullptr || chdir(path_.c_str()) != 0) {
      throw std::runtime_error("cannot enter " + path_);
    }
  }
  ~ScratchDir() {
    if (chdir(oldCwd_) == 0) {
      ClearDir(path_);
      rmdir(path_.c_str());
    }
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  char oldCwd_[4096] = {};
};

}  // namespace bench
