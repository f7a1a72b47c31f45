#include "e2e/ProgramUnderTest.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "support/TestSupport.h"

using std::chrono::seconds;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

long long SizeOf(const std::string& path) {
  struct stat info{};
  return stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

// Every entry of a directory, hidden ones included, sorted.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  const std::unique_ptr<DIR, int (*)(DIR*)> stream(opendir(dir.c_str()), closedir);
  if (!stream) return names;
  while (const dirent* entry = readdir(stream.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : " | ") + part;
  return text;
}

std::optional<TProcessStamp> ReadProcess(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/";
  const std::string stat = ReadFile(dir + "stat");
  const auto nameEnd = stat.rfind(')');  // the command name may hold spaces and parentheses
  if (nameEnd == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(nameEnd + 2));
  TProcessStamp process;
  process.pid = pid;
  fields >> process.state >> process.parent;
  std::string skipped;
  for (int field = 5; field < 22; ++field) fields >> skipped;  // fields 5 to 21
  fields >> process.startTime;                                 // field 22
  if (!fields) return std::nullopt;
  process.commandLine = ReadFile(dir + "cmdline");
  std::replace(process.commandLine.begin(), process.commandLine.end(), '\0', ' ');
  return process;
}

std::vector<TProcessStamp> AllProcesses() {
  std::vector<TProcessStamp> processes;
  for (const std::string& name : Entries("/proc")) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto process = ReadProcess(static_cast<pid_t>(std::stol(name)))) {
      processes.push_back(*process);
    }
  }
  return processes;
}

// The children, grandchildren and so on of a process. The kernel here offers no
// /proc/<pid>/task/<tid>/children, so parents are read from every process's stat.
std::vector<TProcessStamp> Descendants(pid_t root) {
  const std::vector<TProcessStamp> all = AllProcesses();
  std::vector<TProcessStamp> found;
  std::vector<pid_t> parents{root};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    for (const TProcessStamp& process : all) {
      if (process.parent == parent && process.state != 'Z') {
        found.push_back(process);
        parents.push_back(process.pid);
      }
    }
  }
  return found;
}

// Processes anywhere whose command line names something under the directory: a recorder
// or a remux that outlived the program would still name its file.
std::vector<std::string> ProcessesUsing(const std::string& dir) {
  std::vector<std::string> found;
  for (const TProcessStamp& process : AllProcesses()) {
    if (process.state != 'Z' && process.commandLine.find(dir) != std::string::npos) {
      found.push_back(std::to_string(process.pid) + " " + process.commandLine);
    }
  }
  return found;
}

bool StillRuns(const TProcessStamp& process) {
  const auto now = ReadProcess(process.pid);
  return now && now->startTime == process.startTime && now->state != 'Z';
}
