// Runs the recording engine as the program does once it is up, without windows: the
// catalogue of the working directory is loaded (start-up also settles what an earlier run
// left unsettled), every stream is started, and the scheduler thread records until SIGINT,
// SIGTERM or SIGHUP asks for the program's orderly shutdown, or until this process is
// killed. argv[1] stands in for the venv's python3.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <mutex>

#include "app/Lifecycle.h"
#include "catalogue/Functionality.h"
#include "engine/Remuxer.h"
#include "engine/Scheduler.h"
#include "python_env/PythonSetup.h"
#include "util/Texts.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <streamlink stand-in>\n", argv[0]);
    return 2;
  }
  VenvPythonPath = argv[1];
  // Blocked before any thread exists, so that every thread leaves them to sigwait below.
  sigset_t quit;
  sigemptyset(&quit);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&quit, sig);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);
  SeedRandom();
  if (!TakeBaseDir()) return 3;
  InitRemuxer();
  InitializeCatalogue();
  {
    const std::lock_guard<std::recursive_mutex> lock(StreamsLock);
    for (TStream& stream : Streams) StartDownload(stream);
  }
  StartScheduler();
  int received = 0;
  while (sigwait(&quit, &received) != 0) {
  }
  FinalizeModules();
  return 0;
}
