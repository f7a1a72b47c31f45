// The program body: modules up, the three windows, the update check, the event loop, and
// the orderly shutdown (also on SIGTERM, SIGINT and SIGHUP).
#include <glib.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "KestrolaVersion.h"

#include "app/Lifecycle.h"
#include "engine/Remuxer.h"
#include "engine/Scheduler.h"
#include "python_env/PythonSetup.h"
#include "ui/Application.h"
#include "ui/Splash.h"
#include "ui/StreamsAccess.h"
#include "ui/Unit1.h"
#include "ui/Unit2.h"
#include "ui/Unit4.h"
#include "ui/UpdateCheck.h"
#include "util/GuiSeams.h"

// Last: its macros (Status, None, Bool) would change names in the headers above.
#include <X11/Xlib.h>

namespace {

constexpr const char* ApplicationTitle = "Kestrola - " KESTROLA_VERSION " By Dovrane";

// How far the program has come, for an end without a display. GUI thread only, as is the
// handler below.
enum class TStage { StartingUp, Running, Finishing };
TStage stage = TStage::StartingUp;

// The X server has gone (a logout, a crash). GDK's own handler calls exit(), and the
// destructors of static objects then abort on the remux workers' thread handles; no window
// can run any more either. So what a quit request does is done here without windows, and
// the process ends at once: Xlib ends it anyway when this returns. During start-up nothing
// is loaded that a save could keep, and the bootstrap's command dies with the process.
int EndWithoutDisplay(Display* /*display*/) {
  std::fprintf(stderr, "Kestrola: the connection to the X server was lost\n");
  if (stage == TStage::Running) {
    // Cut short inside an action, this thread holds StreamsLock for good: a scheduler pass
    // waits for it and never ends, and nothing else touches the catalogue meanwhile.
    if (StreamsActionRunning()) SchedulerRunning.store(false);
    StopRecordings();
  }
  if (stage != TStage::StartingUp) WaitForRemuxes();
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  // Asked first, so that the helper starts and sets up TLS while the rest starts up; its
  // answer is taken when the check's turn comes, after the main window has been made.
  std::optional<TUpdateCheck> updateCheck;
  updateCheck.emplace(WebSite);
  // Likewise the bootstrap's first question: the interpreter starts while GTK does.
  std::optional<TPythonProbe> pythonProbe;
  pythonProbe.emplace();
  gtk_init(&argc, &argv);
  XSetIOErrorHandler(EndWithoutDisplay);
  // Fontconfig loads on a thread of its own while the bootstrap below mostly waits for its
  // commands; the main window's first text would load it otherwise.
  std::optional<std::jthread> fontConfiguration;
  try {
    fontConfiguration.emplace(LoadFontConfiguration);
  } catch (const std::system_error&) {
    // No thread to be had: the first text loads it, as it would anyway.
  }
  InstallAppFont();
  InstallGtkMessageBox();  // before the Python bootstrap, which may have to say something
  InstallQuitSignals();
  std::optional<TGuiQueue> guiQueue;
  guiQueue.emplace();
  // Shown while the Python bootstrap's commands run and while the update check waits for
  // the site; gone before any other window comes.
  std::optional<TStartupSplash> splash;
  splash.emplace();
  if (!InitializeModules(&*pythonProbe)) return 0;
  stage = TStage::Running;
  pythonProbe.reset();
  fontConfiguration.reset();  // joined: from here GTK uses fontconfig itself

  g_set_application_name(ApplicationTitle);
  {
    std::unique_ptr<TForm2> form2;
    std::unique_ptr<TForm4> form4;
    const auto form1 = std::make_unique<TForm1>();
    Form1 = form1.get();
    // Asked to end during start-up (a signal just after its last step counts at once): no
    // recording starts, and the main window never shows (RunMainLoop returns at once).
    if (!QuitRequested()) Form1->FormCreate();
    Form1->SetCaption(ApplicationTitle);
    // The dialogs and the icon wait until the main window is painted: the user sees it a few
    // milliseconds sooner, and a click that needs a dialog before then makes it at once.
    Form1->SetDialogMaker([&form2, &form4] {
      form2 = std::make_unique<TForm2>();
      Form2 = form2.get();
      form4 = std::make_unique<TForm4>();
      Form4 = form4.get();
    });
    Form1->AfterFirstPaint([] {
      InstallAppIcon();
      Form1->MakeDialogs();
    });
    SetMainForm(Form1);
    splash->RunUpdateCheck(*updateCheck);
    updateCheck.reset();
    splash.reset();
    RunMainLoop(*Form1);
    Form1->Hide();
    gdk_flush();
    RunWaitingStreamsActions();
    // What those actions queued for the windows (a refusal that would bring a dialog back)
    // has no window left to go to, nor may it open one during the finishing window.
    guiQueue.reset();

    if (const std::string unsaved = StopRecordings(); !unsaved.empty()) {
      // A user who started the program from a menu never sees standard error. Closing the
      // main window asked to quit, which is spent now; a quit signal (the session ends) is
      // not, and no box then waits for an answer.
      if (!QuitSignalled()) ResetQuitRequest();
      ShowError(unsaved);
    }
    stage = TStage::Finishing;
    if (!RunFinishingWindow(UnfinishedRemuxes)) {
      // Cut short: the conversions die with the process (their ffmpeg has the parent-death
      // signal) and keep their journal notes, so the next start finishes them.
      std::fflush(nullptr);
      std::_Exit(0);
    }
    WaitForRemuxes();
    Form4 = nullptr;
    Form2 = nullptr;
    Form1 = nullptr;
  }
  return 0;
}
