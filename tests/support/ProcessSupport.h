// Helpers of the fault and load tests: running code in a forked child, counting what a
// process holds (descriptors, threads, zombie children, resident memory), and reading the
// log the fake streamlink/ffmpeg writes.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "util/Arrays.h"

// Names a parameterised test after the "name" field of its case.
struct CaseName {
  template <typename T>
  std::string operator()(const ::testing::TestParamInfo<T>& info) const {
    return info.param.name;
  }
};

// Runs the body in a forked child and answers what it returned; an exception thrown by the
// body, or the child's death, is answered as a text starting with "child failed:". The
// child never returns into the test framework.
std::string RunInChild(const std::function<std::string()>& body);

// "key=value" lines, as the children of these tests report their findings.
std::map<std::string, std::string> ParseReport(const std::string& report);

std::size_t OpenDescriptorCount();  // entries of /proc/self/fd
std::size_t ThreadCount();          // entries of /proc/self/task
std::size_t ZombieChildCount();     // children of this process in state Z
long ResidentKb();                  // VmRSS of /proc/self/status
// Bytes the allocator has handed out and not yet taken back: unlike VmRSS it does not count
// what a sanitizer keeps in quarantine, so it shows leaks in every build.
std::size_t HeapInUseBytes();

// The stand-in for streamlink and ffmpeg (tests/support/fake_tool.c) and its log.
std::string FakeToolPath();
inline constexpr const char* FakeLogVariable = "KESTROLA_FAKE_LOG";
inline constexpr const char* FakeIgnoreTermVariable = "KESTROLA_FAKE_IGNORE_TERM";

struct TFakeRun {
  std::string role;  // "streamlink" or "ffmpeg"
  pid_t pid = 0;
  StrArray arguments;
  // For streamlink: the link and the output file (fourth-last and last argument).
  std::string Link() const;
  std::string Output() const;
};
std::vector<TFakeRun> ReadFakeRuns(const std::string& logPath);
std::size_t CountRuns(const std::vector<TFakeRun>& runs, const std::string& role);

// Sets an environment variable for the lifetime of the object (tests are single-threaded
// when they set it; children inherit it).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
};
