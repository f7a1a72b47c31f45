// The real program as the end-to-end tests run it, and what they read about processes and
// files while it runs.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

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
// The program itself is driven by TProgramRun (support/ProgramRun.h).
