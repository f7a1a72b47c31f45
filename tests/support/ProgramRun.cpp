/*
 * Launches the program through env with a controlled environment, then learns of its end by
 * polling the child through WaitFor. The destructor uses the same polling to allow an orderly exit
 * before it forces one.
 */
#include "support/ProgramRun.h"

#include <signal.h>

#include <cstdlib>

#include "support/TestSupport.h"

namespace {

TChildProcess Launch(const std::string& program, const std::string& proxy) {
  const char* path = std::getenv("PATH");
  // env drops the inherited proxy variables before it sets the two HTTPS ones, so a no_proxy entry
  // of the caller cannot route requests around the given proxy.
  return TChildProcess::Spawn(
      "/usr/bin/env",
      {"-u", "http_proxy", "-u", "HTTP_PROXY", "-u", "all_proxy", "-u", "ALL_PROXY", "-u",
       "no_proxy", "-u", "NO_PROXY", "https_proxy=" + proxy, "HTTPS_PROXY=" + proxy,
       std::string("PATH=/usr/bin:/bin:") + (path != nullptr ? path : ""), program},
      {.dieWithParent = true});
}

}  // namespace

TProgramRun::TProgramRun(const std::string& program, const std::string& proxy)
    : child_(Launch(program, proxy)) {}

TProgramRun::~TProgramRun() {
  if (!child_.Running()) return;
  kill(child_.Pid(), SIGTERM);
  if (!WaitFor([&] { return !child_.Running(); }, std::chrono::seconds(30))) child_.Terminate();
}

std::optional<int> TProgramRun::WaitForExit(std::chrono::milliseconds timeout) {
  if (!WaitFor([&] { return !child_.Running(); }, timeout)) return std::nullopt;
  return child_.Status();
}
