// The real program as the end-to-end tests run it, and what they read about processes and
// files while it runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "util/Processes.h"

std::string ReadFile(const std::string& path);
// The size of the file, or -1 when there is none.
long long SizeOf(const std::string& path);
// Every entry of a directory, hidden ones included, sorted.
std::vector<std::string> Entries(const std::string& dir);
std::string Joined(const std::vector<std::string>& parts);

// A process as /proc shows it; the start time tells a process from a later one that was
// given the same number.
struct TProcessStamp {
  pid_t pid = 0;
  pid_t parent = 0;
  char state = '?';
  unsigned long long startTime = 0;
  std::string commandLine;  // arguments joined by spaces
};

std::optional<TProcessStamp> ReadProcess(pid_t pid);
std::vector<TProcessStamp> AllProcesses();
// The children, grandchildren and so on of a process (zombies left out).
std::vector<TProcessStamp> Descendants(pid_t root);
// Processes anywhere whose command line names something under the directory: a recorder
// or a remux that outlived the program would still name its file.
std::vector<std::string> ProcessesUsing(const std::string& dir);
// The same process (same start time) still runs and is no zombie.
bool StillRuns(const TProcessStamp& process);
bool Exited0(int status);

// The program, started through /usr/bin/env (which execs it, so the PID is the program's)
// with its own environment, in the current directory. A program still running when this
// goes is asked to shut down in order first, so its recorders end too; only then killed.
class TProgram {
 public:
  // The update check asks the product's web site over HTTPS through the proxy given here, a
  // port on 127.0.0.1 (one that refuses makes the check fail at once), so nothing leaves the
  // machine. Debian's python3 comes first on PATH: the first one here may be another build.
  explicit TProgram(const std::string& proxy);
  ~TProgram();
  TProgram(const TProgram&) = delete;
  TProgram& operator=(const TProgram&) = delete;

  pid_t Pid() const { return child_.Pid(); }
  // The raw wait status once the program has ended within the timeout.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout);

 private:
  TChildProcess child_;
};
