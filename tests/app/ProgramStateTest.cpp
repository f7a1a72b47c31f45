// The fixture every test that touches the program's state stands on: each piece of state a
// test can change comes back as a fresh process has it.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "catalogue/Functionality.h"
#include "engine/Journal.h"
#include "engine/Scheduler.h"
#include "python_env/PythonSetup.h"
#include "support/JournalSupport.h"
#include "support/ProgramState.h"
#include "support/StreamBuilders.h"
#include "support/TestSupport.h"
#include "ui/QuitSignals.h"
#include "ui/Widgets.h"
#include "util/Directories.h"
#include "util/GuiSeams.h"
#include "util/Processes.h"

namespace {

// A recording the journal notes; nothing is ever written under its name.
std::string NotedRecording() { return BaseDir() + "Live 2024-03-07 09-05-03.ts"; }

struct TStateCase {
  std::string name;
  std::function<void()> change;  // what a test leaves behind
  std::function<bool()> fresh;   // whether it is as a fresh process has it
};

void Refuse(const std::string& /*text*/) { throw std::logic_error("a test's hook ran"); }

const TStateCase kStateCases[] = {
    {"Catalogue", [] { AppendStream(MakeStream("Left")); }, [] { return Streams.empty(); }},
    {"Settings",
     [] {
       Settings.videosDir = "/elsewhere/";
       Settings.maxResolution = 1080;
     },
     [] {
       return Settings.videosDir.empty() && Settings.maxResolution == TSettings{}.maxResolution;
     }},
    {"Interpreter", [] { VenvPythonPath = "/left/python3"; },
     [] { return VenvPythonPath.empty(); }},
    {"TemporaryDirectory", [] { PrepareTempDir(); }, [] { return TempDir.empty(); }},
    {"Scheduler",
     [] {
       CreateNotifier();
       StartScheduler();
     },
     [] { return !SchedulerRunning && SchedulerStopped; }},
    {"Notifier",
     [] {
       CreateNotifier();
       Notifier->SetCallback([](bool) {});
       Notifier->pending = true;
     },
     [] { return !Notifier->callback && !Notifier->pending; }},
    // A fresh process knows no note file: settling the recording leaves the journal's file
    // for the next start, as for any recording it did not note itself.
    {"JournalTable",
     [] {
       EnsureDependenciesDir();
       JournalRecordings({{NotedRecording(), "mp4"}});
     },
     [] {
       ForgetRecording(NotedRecording());
       return InJournal(NotedRecording());
     }},
    {"MessageBox", [] { SetMessageBox(Refuse); },
     [] {
       ShowMessage("to standard error");
       return true;
     }},
    {"ErrorBox", [] { SetErrorBox(Refuse); },
     [] {
       ShowError("to standard error");
       return true;
     }},
    {"GuiQueue", [] { SetGuiQueue([](const std::function<void()>&) { Refuse(""); }); },
     [] {
       QueueOnGuiThread([] {});
       return true;
     }},
    {"WaitHooks",
     [] {
       SetProcessWaitHook([] {});
       SetProcessWaitCancel([] { return true; });
     },
     [] { return RunWordsAndWait({"/bin/sleep", "0.2"}) == 0; }},
    {"QuitRequest", [] { RequestQuit(); }, [] { return !QuitRequested(); }},
    {"TextScale", [] { SetTextScale(2.0); }, [] { return TextScale() == 1.0; }},
};

class ProgramStateTest : public ::testing::TestWithParam<TStateCase> {
 protected:
  TempBaseDir base_;
};

TEST_P(ProgramStateTest, ComesBackAsAFreshProcessHasIt) {
  const TStateCase& c = GetParam();
  {
    const TFreshProgramState fresh;
    c.change();
  }
  bool fresh = false;
  EXPECT_NO_THROW(fresh = c.fresh());
  EXPECT_TRUE(fresh);
  ResetProgramState();  // whatever a failed case left
}

INSTANTIATE_TEST_SUITE_P(State, ProgramStateTest, ::testing::ValuesIn(kStateCases), CaseName());

}  // namespace
