#include "app/Lifecycle.h"

#include <cstdio>
#include <exception>

#include "catalogue/Functionality.h"
#include "engine/Journal.h"
#include "engine/Remuxer.h"
#include "engine/Scheduler.h"
#include "python_env/PythonSetup.h"
#include "util/Texts.h"

void InitializeCatalogue() {
  PrepareTempDir();
  PrepareVideosDir();
  LoadSettings();
  LoadStreams();
  CreateNotifier();
  // Leftovers of a run that ended by a crash: first the temporary files of its conversions,
  // then its unsettled recordings, whose conversions run in the background.
  try {
    RemoveRemuxTemporaries(Settings.videosDir);
  } catch (...) {
    // Start-up goes on; a stale temporary file only takes space.
  }
  ResumeInterruptedRecordings();
}

bool InitializeModules() {
  SeedRandom();
  if (!BootstrapPython()) return false;
  InitRemuxer();
  InitializeCatalogue();
  return true;
}

void FinalizeModules() {
  // The scheduler runs only once the main window has been created; waiting for one that
  // never started would never end.
  if (SchedulerRunning) StopScheduler();
  StopAllDownloads();
  try {
    SaveStreams();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Kestrola: could not save streams.json: %s\n", error.what());
  }
  WaitForRemuxes();
}
