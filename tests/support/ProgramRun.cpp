/*
 * Starts the program through env with the proxy variables and PATH set for the test, then watches
 * and ends it through child_. WaitForExit only observes: a program that outlasts the timeout runs
 * on until it ends by itself or the destructor ends it.
 */
#include "support/ProgramRun.h"

#include <signal.h>

#include <cstdlib>

#include "support/TestSupport.h"

namespace {

TChildProcess Launch(const std::string& program, const std::string& proxy,
                     const StrArray& environment) {
  const char* path = std::getenv("PATH");
  StrArray arguments;
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    arguments.insert(arguments.end(), {"-u", name});
  }
  // env takes every removal (-u) before the first assignment.
  arguments.insert(arguments.end(), environment.begin(), environment.end());
  // env lets the last assignment of a name win, so the caller's words cannot replace these.
  arguments.insert(arguments.end(),
                   {"https_proxy=" + proxy, "HTTPS_PROXY=" + proxy,
                    std::string("PATH=/usr/bin:/bin:") + (path != nullptr ? path : "")});
  arguments.push_back(program);
  return TChildProcess::Spawn("/usr/bin/env", arguments, {.dieWithParent = true});
}

}  // namespace

TProgramRun::TProgramRun(const std::string& program, const std::string& proxy,
                         const StrArray& environment)
    : child_(Launch(program, proxy, environment)) {}

TProgramRun::~TProgramRun() {
  if (!child_.Running()) return;
  kill(child_.Pid(), SIGTERM);
  if (!WaitFor([&] { return !child_.Running(); }, std::chrono::seconds(30))) child_.Terminate();
}

std::optional<int> TProgramRun::WaitForExit(std::chrono::milliseconds timeout) {
  if (!WaitFor([&] { return !child_.Running(); }, timeout)) return std::nullopt;
  // The status is not decoded: on Linux exit code 3 reads as 768.
  return child_.Status();
}
