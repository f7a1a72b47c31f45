#include "support/ProgramState.h"

#include <mutex>

#include "catalogue/Functionality.h"
#include "engine/Journal.h"
#include "engine/Remuxer.h"
#include "engine/Scheduler.h"
#include "python_env/PythonSetup.h"
#include "support/TestSupport.h"
#include "ui/QuitSignals.h"
#include "ui/StreamsAccess.h"
#include "ui/Unit1.h"
#include "ui/Unit2.h"
#include "ui/Unit4.h"
#include "ui/Widgets.h"
#include "util/Directories.h"
#include "util/GuiSeams.h"
#include "util/Processes.h"

namespace {

// The catalogue's memory of a streams.json or settings.txt that could not be read (kept
// from being replaced by the next save) is reset only by loading: loading from an empty
// directory is what a first start in a new base directory does.
void LoadFromEmptyDirectory() {
  const TTempDir empty("kestrola-state-");
  const TWorkingDirChange into(empty.Path());
  LoadSettings();
  LoadStreams();
}

}  // namespace

void ResetProgramState() {
  // Actions queued before the windows went run as at shutdown, with the scheduler still
  // able to let go of the lock.
  RunWaitingStreamsActions();
  if (SchedulerRunning) StopScheduler();
  SchedulerRunning = false;
  SchedulerStopped = true;
  {
    // Ends every recorder; the conversions it queues are waited for below.
    const std::lock_guard<std::recursive_mutex> lock(StreamsLock);
    Streams.clear();
  }
  WaitForRemuxes();
  InitRemuxer();
  InitJournal();
  LoadFromEmptyDirectory();
  {
    const std::lock_guard<std::recursive_mutex> lock(StreamsLock);
    Settings = TSettings{};
  }
  VenvPythonPath.clear();
  TempDir.clear();

  SetMessageBox(nullptr);
  SetErrorBox(nullptr);
  SetGuiQueue(nullptr);
  SetProcessWaitHook(nullptr);
  SetProcessWaitCancel(nullptr);
  SetBootstrapProgress(nullptr);
  if (Notifier != nullptr) CreateNotifier();

  Form1 = nullptr;
  Form2 = nullptr;
  Form4 = nullptr;
  SetMainForm(nullptr);
  SetTextScale(1.0);
  ResetQuitRequest();
}

TFreshProgramState::TFreshProgramState() { ResetProgramState(); }

TFreshProgramState::~TFreshProgramState() { ResetProgramState(); }
