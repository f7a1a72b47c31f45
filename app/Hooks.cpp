/*
 * Installs one of two sets of GUI callbacks, with or without a start-up window, each call
 * replacing the last.
 */
#include "app/Hooks.h"

#include <string>

#include "python_env/PythonSetup.h"
#include "ui/Application.h"
#include "ui/Splash.h"
#include "ui/Widgets.h"
#include "util/GuiSeams.h"
#include "util/Processes.h"

void WireHooks(TStartupSplash* splash, const TGuiQueue* queue) {
  // Set ahead of the early return, so the queue keeps working once the splash has gone.
  SetGuiQueue(queue != nullptr ? queue->Poster() : nullptr);
  if (splash == nullptr) {
    SetProcessWaitCancel(nullptr);
    SetProcessWaitHook(nullptr);
    SetBootstrapProgress(nullptr);
    SetMessageBox(AppMessageBox);
    SetErrorBox(AppErrorBox);
    return;
  }
  // The lambdas from here on capture the bare splash pointer, so a call with a null splash must
  // replace them before it is destroyed.
  SetMessageBox([splash](const std::string& text) {
    splash->Dismiss();
    AppMessageBox(text);
  });
  SetErrorBox([splash](const std::string& text) {
    splash->Dismiss();
    AppErrorBox(text);
  });
  SetBootstrapProgress([splash](const std::string& step) { splash->ShowStep(step); });
  SetProcessWaitHook([splash] { splash->Pulse(); });
  // Quit signals and the close button reach QuitRequested while Pulse runs the events.
  SetProcessWaitCancel([] { return QuitRequested(); });
}
