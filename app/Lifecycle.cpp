#include "app/Lifecycle.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <system_error>

#include "catalogue/Functionality.h"
#include "engine/Journal.h"
#include "engine/Remuxer.h"
#include "engine/Scheduler.h"
#include "python_env/PythonSetup.h"
#include "util/Files.h"
#include "util/GuiSeams.h"
#include "util/Texts.h"

namespace {

// Held for the life of the process; replaced only when a test starts in another directory.
std::unique_ptr<TFileLock> instanceLock;
std::string instanceLockPath;

}  // namespace

std::string InstanceLockFile() { return BaseDir() + "kestrola.lock"; }

bool LockBaseDir() {
  const std::string path = InstanceLockFile();
  if (instanceLock && instanceLockPath == path) return true;
  std::unique_ptr<TFileLock> lock;
  try {
    lock = std::make_unique<TFileLock>(path);
  } catch (const std::system_error& error) {
    // A directory we cannot even open a file in: no save of ours can succeed there either,
    // so a second instance could not overwrite anything; go on as before.
    std::fprintf(stderr, "Kestrola: starting without an instance lock: %s\n", error.what());
    return true;
  }
  if (!lock->Held()) {
    ShowMessage(AlreadyRunningText);
    return false;
  }
  instanceLock = std::move(lock);
  instanceLockPath = path;
  return true;
}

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
  // Before anything under the base directory is created, cleaned or read.
  if (!LockBaseDir()) return false;
  SeedRandom();
  if (!BootstrapPython()) return false;
  InitRemuxer();
  InitializeCatalogue();
  return true;
}

void StopRecordings() {
  // The scheduler runs only once the main window has been created; waiting for one that
  // never started would never end.
  if (SchedulerRunning) StopScheduler();
  StopAllDownloads();
  try {
    SaveStreams();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Kestrola: could not save streams.json: %s\n", error.what());
  }
}

void FinalizeModules() {
  StopRecordings();
  WaitForRemuxes();
}
