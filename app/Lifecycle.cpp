#include "app/Lifecycle.h"

#include <cstdio>
#include <exception>
#include <system_error>

#include "catalogue/Functionality.h"
#include "engine/Journal.h"
#include "engine/Recordings.h"
#include "engine/Remuxer.h"
#include "engine/Scheduler.h"
#include "python_env/PythonSetup.h"
#include "util/Directories.h"
#include "util/Files.h"
#include "util/GuiSeams.h"
#include "util/Texts.h"

bool LockBaseDir() {
  std::string reason;
  switch (TakeBaseDirLock(&reason)) {
    case TBaseDirLock::Held:
      return true;
    case TBaseDirLock::HeldByAnother:
      ShowMessage(AlreadyRunningText);
      return false;
    case TBaseDirLock::Unavailable:
      // A directory we cannot even open a file in: no save of ours can succeed there
      // either, so a second instance could not overwrite anything; go on as before.
      std::fprintf(stderr, "Kestrola: starting without an instance lock: %s\n", reason.c_str());
      return true;
  }
  return true;
}

bool TakeBaseDir() {
  if (!LockBaseDir()) return false;
  EnsureDependenciesDir();  // the temporary directory lies in it
  PrepareTempDir();
  return true;
}

void InitializeCatalogue() {
  PrepareVideosDir();
  LoadSettings();
  LoadStreams();
  CreateNotifier();
  // Leftovers of a run that ended by a crash: its unsettled recordings (with the temporary
  // files of their conversions), whose conversions run in the background.
  ResumeInterruptedRecordings();
}

bool InitializeModules(TPythonProbe* asked) {
  SeedRandom();
  // The lock comes once Python has been found, so that a start without Python leaves
  // nothing behind, and before anything under the base directory is created, cleaned or
  // read.
  if (!BootstrapPython(TakeBaseDir, asked)) return false;
  InitRemuxer();
  InitJournal();
  InitializeCatalogue();
  return true;
}

std::string StopRecordings() {
  // The scheduler runs only once the main window has been created; without it there is no
  // thread to wait for, and StopScheduler would only sleep one poll to find it stopped.
  if (SchedulerRunning) StopScheduler();
  StopAllDownloads();
  try {
    SaveStreams();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Kestrola: could not save streams.json: %s\n", error.what());
    return std::string("The streams could not be saved in streams.json: ") + error.what();
  }
  return "";
}

bool FinalizeModules(const std::function<bool()>& beforeWaiting,
                     const std::function<void(const std::string&)>& tellUnsaved) {
  const std::string unsaved = StopRecordings();
  if (!unsaved.empty() && tellUnsaved) tellUnsaved(unsaved);
  if (beforeWaiting && !beforeWaiting()) return false;
  WaitForRemuxes();
  return true;
}
