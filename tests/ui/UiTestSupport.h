// Helpers for GUI tests under Xvfb: GTK start-up, pumping events, finding dialogs, and a
// script of steps run from inside modal loops.
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/Hooks.h"
#include "support/TestSupport.h"
#include "ui/Application.h"
#include "ui/Splash.h"
#include "ui/Widgets.h"
#include "util/GuiSeams.h"

// Initialises GTK once at 96 dpi; false when there is no display.
bool GtkAvailable();
// Every GUI test calls this first: without a display the test fails with a clear reason.
#define REQUIRE_GTK()                                                           \
  do {                                                                          \
    if (!GtkAvailable()) GTEST_FAIL() << "GTK cannot open a display (DISPLAY)"; \
  } while (false)

// Pumps GTK events until the predicate holds or the timeout passes.
bool PumpUntil(const std::function<bool()>& predicate,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The visible toplevel dialogs of a type (GTK_TYPE_MESSAGE_DIALOG, GTK_TYPE_FILE_CHOOSER_DIALOG).
std::vector<GtkWidget*> VisibleDialogs(GType type);
std::string MessageDialogText(GtkWidget* dialog);
// The line of text that the start-up or the finishing window shows under the program's name.
std::string StatusWindowLine(GtkWindow* window);
// What a message dialog shows.
// The GUI thread's queue installed as QueueOnGuiThread for the test's scope; only that seam,
// so that a message capture of the test stays.
struct TInstalledGuiQueue {
  TInstalledGuiQueue() { SetGuiQueue(queue.Poster()); }
  ~TInstalledGuiQueue() { SetGuiQueue(nullptr); }
  TInstalledGuiQueue(const TInstalledGuiQueue&) = delete;
  TInstalledGuiQueue& operator=(const TInstalledGuiQueue&) = delete;
  TGuiQueue queue;
};

// The start-up window wired as the program wires it (WireHooks), and unwired before it goes.
struct TWiredSplash : TStartupSplash {
  TWiredSplash() { WireHooks(this, nullptr); }
  ~TWiredSplash() { WireHooks(nullptr, nullptr); }
  TWiredSplash(const TWiredSplash&) = delete;
  TWiredSplash& operator=(const TWiredSplash&) = delete;
};

struct TMessageDialogSeen {
  std::string title;
  std::string text;
  // What the dialog's message label lays out for drawing: the text as the user reads it,
  // after GTK has applied markup if the label was given any.
  std::string shown;
  GtkMessageType type = GTK_MESSAGE_OTHER;
  bool markup = true;
  std::vector<int> responses;  // of its buttons, in order
};
TMessageDialogSeen ReadMessageDialog(GtkWidget* dialog);
// Clicks the dialog's button for the response, as the user would;
// GTK_RESPONSE_DELETE_EVENT closes it from the title bar instead.
void ClickResponse(GtkWidget* dialog, int response);
// What the window manager sends when the title bar's close button is pressed.
void SendDeleteEvent(GtkWidget* window);

// Steps run one after another from a 10 ms timer, so they act inside whatever modal loop
// is running: each waits until its condition holds, then acts. A step that does not become
// ready within the timeout ends every loop with RequestQuit and marks the script failed.
class TModalScript {
 public:
  explicit TModalScript(std::chrono::milliseconds stepTimeout = std::chrono::seconds(10));
  ~TModalScript();
  TModalScript(const TModalScript&) = delete;
  TModalScript& operator=(const TModalScript&) = delete;

  TModalScript& Then(std::function<bool()> ready, std::function<void()> act);
  TModalScript& WhenShown(TForm& form, std::function<void()> act);
  // Waits for a visible message dialog and hands it over.
  TModalScript& WhenMessageDialog(std::function<void(GtkWidget*)> act);

  bool Finished() const { return steps_.empty() && actSource_ == 0 && !timedOut_; }
  bool TimedOut() const { return timedOut_; }
  std::size_t StepsDone() const { return done_; }

 private:
  struct TStep {
    std::function<bool()> ready;
    std::function<void()> act;
  };
  static gboolean Tick(gpointer self);
  static gboolean RunAct(gpointer self);

  std::deque<TStep> steps_;
  std::chrono::milliseconds stepTimeout_;
  std::chrono::steady_clock::time_point stepStart_;
  std::size_t done_ = 0;
  bool timedOut_ = false;
  guint source_ = 0;
  guint actSource_ = 0;
  std::function<void()> current_;
};

// Whether another thread could take StreamsLock now (this one may hold it recursively).
bool StreamsLockFree();

// A scheduler pass as the GUI sees one: another thread holds StreamsLock from construction
// until Release, or for 30 s at the most (a guard, far beyond any test's clicks: a button that
// waited for the lock would keep the pass until then and show as Released). The destructor
// releases and joins.
class TPassHoldingStreamsLock {
 public:
  TPassHoldingStreamsLock();
  ~TPassHoldingStreamsLock();
  TPassHoldingStreamsLock(const TPassHoldingStreamsLock&) = delete;
  TPassHoldingStreamsLock& operator=(const TPassHoldingStreamsLock&) = delete;

  void Release() { release_ = true; }
  // Whether the pass has let the lock go.
  bool Released() const { return released_; }

 private:
  std::atomic<bool> held_{false};
  std::atomic<bool> release_{false};
  std::atomic<bool> released_{false};
  std::thread thread_;
};
