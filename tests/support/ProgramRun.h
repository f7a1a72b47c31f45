// The program of the build started as a user starts it, for the end-to-end tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "util/Processes.h"

// The program at the path, run in the current directory through /usr/bin/env (which execs
// it, so the PID is the program's). Its update check asks the product's web site over HTTPS
// through the proxy given, a port on 127.0.0.1 (one that refuses fails the check at once and
// nothing leaves the machine); Debian's python3 comes first on PATH, as the first one there
// may be another build. A program still running when this goes is asked to shut down in
// order (SIGTERM), so that its recorders end too, and killed only after 30 seconds.
// `environment` holds env(1)'s words for what else differs: first its removals ("-u",
// "LANG"), then assignments ("LC_ALL=C").
class TProgramRun {
 public:
  TProgramRun(const std::string& program, const std::string& proxy,
              const StrArray& environment = {});
  ~TProgramRun();
  TProgramRun(const TProgramRun&) = delete;
  TProgramRun& operator=(const TProgramRun&) = delete;

  pid_t Pid() const { return child_.Pid(); }
  bool Running() { return child_.Running(); }
  // The raw wait status once the program has ended within the timeout.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout);

 private:
  TChildProcess child_;
};
