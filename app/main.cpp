// The program body in three steps: start-up (GTK, the modules), the windows (the three
// forms, the update check, the event loop) and the finishing (the orderly shutdown, also on
// SIGTERM, SIGINT and SIGHUP).
#include <glib.h>
#include <gtk/gtk.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "KestrolaVersion.h"

#include "app/Hooks.h"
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
    FinalizeModules();
  } else if (stage == TStage::Finishing) {
    WaitForRemuxes();  // the recordings have been stopped already
  }
  std::fflush(nullptr);
  std::_Exit(1);
}

// The user's locale, with UTF-8 characters where none was chosen. GTK works in UTF-8, but GDK
// writes each window's title also as WM_NAME, which window lists, pagers and xdotool read, in
// the locale's character set: in the C locale (no LANG at all, as services, containers and a
// freshly installed system leave it) a title beyond ASCII, "Finishing 1 recording…", gets no
// WM_NAME and so no name there. The C locale's characters are what C.UTF-8 extends; a locale
// that was chosen stays as it is, and the children get the environment unchanged.
void TakeTheLocale() {
  std::setlocale(LC_ALL, "");
  const char* characters = std::setlocale(LC_CTYPE, nullptr);
  if (characters == nullptr || std::strcmp(characters, "C") == 0 ||
      std::strcmp(characters, "POSIX") == 0) {
    std::setlocale(LC_CTYPE, "C.UTF-8");
  }
  gtk_disable_setlocale();  // gtk_init would take the locale again, without the above
}

// What the program owns from start-up to its end, each part let go at its step. Declared in
// the order of their making: what is still there at the end goes in the reverse order.
struct TProgram {
  std::optional<TUpdateCheck> updateCheck;
  std::optional<TPythonProbe> pythonProbe;
  std::optional<std::jthread> fontConfiguration;
  std::optional<TGuiQueue> guiQueue;
  // Shown while the Python bootstrap's commands run and while the update check waits for
  // the site; gone before any other window comes.
  std::optional<TStartupSplash> splash;
  std::unique_ptr<TForm2> form2;
  std::unique_ptr<TForm4> form4;
  std::unique_ptr<TForm1> form1;
};

// GTK and the modules, with the start-up window up while they come. False when the program
// must end with status 0 (a message has said why).
bool StartUp(int& argc, char**& argv, TProgram& program) {
  // Asked first, so that the helper starts and sets up TLS while the rest starts up; its
  // answer is taken when the check's turn comes, after the main window has been made.
  program.updateCheck.emplace(WebSite);
  // Likewise the bootstrap's first question: the interpreter starts while GTK does.
  program.pythonProbe.emplace();
  TakeTheLocale();
  gtk_init(&argc, &argv);
  XSetIOErrorHandler(EndWithoutDisplay);
  // Fontconfig loads on a thread of its own while the bootstrap below mostly waits for its
  // commands; the main window's first text would load it otherwise.
  try {
    program.fontConfiguration.emplace(LoadFontConfiguration);
  } catch (const std::system_error&) {
    // No thread to be had: the first text loads it, as it would anyway.
  }
  InstallAppFont();
  InstallQuitSignals();
  program.guiQueue.emplace();
  program.splash.emplace();
  // Before the Python bootstrap, which may have to say something.
  WireHooks(&*program.splash, &*program.guiQueue);
  if (!InitializeModules(&*program.pythonProbe)) return false;
  stage = TStage::Running;
  program.pythonProbe.reset();
  program.fontConfiguration.reset();  // joined: from here GTK uses fontconfig itself
  return true;
}

// The three windows, the update check and the event loop, until the main window has closed
// and the actions that waited for the catalogue have run.
void RunWindows(TProgram& program) {
  g_set_application_name(ApplicationTitle);
  program.form1 = std::make_unique<TForm1>();
  Form1 = program.form1.get();
  // Asked to end during start-up (a signal just after its last step counts at once): no
  // recording starts, and the main window never shows (RunMainLoop returns at once).
  if (!QuitRequested()) Form1->FormCreate();
  Form1->SetCaption(ApplicationTitle);
  // The dialogs and the icon wait until the main window is painted: the user sees it a few
  // milliseconds sooner, and a click that needs a dialog before then makes it at once.
  Form1->SetDialogMaker([&program] {
    program.form2 = std::make_unique<TForm2>();
    Form2 = program.form2.get();
    program.form4 = std::make_unique<TForm4>();
    Form4 = program.form4.get();
  });
  Form1->AfterFirstPaint([] {
    InstallAppIcon();
    Form1->MakeDialogs();
  });
  SetMainForm(Form1);
  // StartUp made these (a check of the optionals cannot see into another function).
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access)
  program.splash->RunUpdateCheck(*program.updateCheck);
  program.updateCheck.reset();
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access)
  WireHooks(nullptr, &*program.guiQueue);
  program.splash.reset();
  RunMainLoop(*Form1);
  Form1->Hide();
  gdk_flush();
  RunWaitingStreamsActions();
  // What those actions queued for the windows (a refusal that would bring a dialog back)
  // has no window left to go to, nor may it open one during the finishing window.
  WireHooks(nullptr, nullptr);
  program.guiQueue.reset();
}

// The orderly end once the windows are done: the recordings stopped and saved, then the
// finishing window while conversions remain.
void Finish() {
  const bool waited = FinalizeModules(
      [] {
        stage = TStage::Finishing;
        // Each tick also tries again to start a conversion that found no thread.
        return RunFinishingWindow([] {
          RetryWaitingRemuxes();
          return UnfinishedRemuxes();
        });
      },
      [](const std::string& unsaved) {
        // A user who started the program from a menu never sees standard error. Closing the
        // main window asked to quit, which is spent now; a quit signal (the session ends) is
        // not, and no box then waits for an answer.
        if (!QuitSignalled()) ResetQuitRequest();
        ShowError(unsaved);
      });
  if (!waited) {
    // Cut short: the conversions die with the process (their ffmpeg has the parent-death
    // signal) and keep their journal notes, so the next start finishes them.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  Form4 = nullptr;
  Form2 = nullptr;
  Form1 = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  TProgram program;
  if (!StartUp(argc, argv, program)) return 0;
  RunWindows(program);
  Finish();
  return 0;  // the windows go with `program`
}
