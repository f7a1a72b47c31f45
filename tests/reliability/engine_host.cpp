// Runs the recording engine as the program does once it is up, without windows: the
// catalogue of the working directory is loaded, every stream is started, and the scheduler
// thread records until this process is killed. argv[1] stands in for the venv's python3.
#include <unistd.h>

#include <cstdio>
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
  SeedRandom();
  InitRemuxer();
  InitializeCatalogue();
  {
    const std::lock_guard<std::recursive_mutex> lock(StreamsLock);
    for (TStream& stream : Streams) StartDownload(stream);
  }
  StartScheduler();
  for (;;) pause();
}
