// The program-wide GUI services: the real message and confirmation boxes, the GUI-thread
// queue, quitting every loop on a signal, the icon, and errors escaping a handler.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "UiTestSupport.h"
#include "support/ProgramState.h"
#include "ui/Application.h"
#include "ui/StreamsAccess.h"
#include "ui/Unit2.h"
#include "util/GuiSeams.h"

namespace {

class ApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_GTK(); }
  TFreshProgramState fresh_;
};

TEST_F(ApplicationTest, MessageBoxShowsTheTextVerbatim) {
  WireHooks(nullptr, nullptr);  // the plain message box, as after start-up
  const std::vector<std::string> texts = {
      "Select some streams first.", "100% <b>not bold</b> %s %n & more", "line one\nline two"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    TMessageDialogSeen seen;
    TModalScript script;
    script.WhenMessageDialog([&](GtkWidget* dialog) {
      seen = ReadMessageDialog(dialog);
      ClickResponse(dialog, GTK_RESPONSE_OK);
    });
    ShowMessage(text);
    ASSERT_TRUE(script.Finished());
    EXPECT_EQ(seen.text, text);
    EXPECT_EQ(seen.title, "Kestrola");
    EXPECT_FALSE(seen.markup);
    EXPECT_EQ(seen.type, GTK_MESSAGE_INFO);
    EXPECT_EQ(seen.responses, (std::vector<int>{GTK_RESPONSE_OK}));
    EXPECT_TRUE(VisibleDialogs(GTK_TYPE_MESSAGE_DIALOG).empty());
  }
}

TEST_F(ApplicationTest, ConfirmationAnswersTrueOnlyForYes) {
  struct TCase {
    int response;
    bool answer;
  };
  // GTK_RESPONSE_DELETE_EVENT is what a dialog reports when its window is closed without a button,
  // and that has to count as a refusal.
  for (const TCase c : {TCase{GTK_RESPONSE_YES, true}, TCase{GTK_RESPONSE_NO, false},
                        TCase{GTK_RESPONSE_DELETE_EVENT, false}}) {
    SCOPED_TRACE(c.response);
    TModalScript script;
    script.WhenMessageDialog([&](GtkWidget* dialog) { ClickResponse(dialog, c.response); });
    EXPECT_EQ(AskYesNo("caption", "question %s"), c.answer);
    ASSERT_TRUE(script.Finished());
  }
}

TEST_F(ApplicationTest, QueuedCallsRunOnTheGuiThread) {
  const TInstalledGuiQueue queue;
  const std::thread::id gui = std::this_thread::get_id();
  std::atomic<int> ran{0};
  std::atomic<bool> onGuiThread{true};
  std::thread worker([&] {
    for (int i = 0; i < 50; ++i) {
      QueueOnGuiThread([&] {
        if (std::this_thread::get_id() != gui) onGuiThread = false;
        ++ran;
      });
    }
  });
  worker.join();
  EXPECT_EQ(ran, 0) << "nothing runs before the GUI loop does";
  EXPECT_TRUE(PumpUntil([&] { return ran == 50; }));
  EXPECT_TRUE(onGuiThread);
}

TEST_F(ApplicationTest, CallsPendingWhenTheQueueGoesAreDropped) {
  std::atomic<int> ran{0};
  {
    const TInstalledGuiQueue queue;
    QueueOnGuiThread([&] { ++ran; });
    std::thread([&] { QueueOnGuiThread([&] { ++ran; }); }).join();
  }
  QueueOnGuiThread([&] { ++ran; });  // no queue at all: dropped too
  for (int i = 0; i < 20; ++i) ProcessPendingEvents();
  EXPECT_EQ(ran, 0);
}

TEST_F(ApplicationTest, QueuedCallThatThrowsDoesNotTakeTheLoopDown) {
  const TInstalledGuiQueue queue;
  std::atomic<bool> after{false};
  QueueOnGuiThread([] { throw std::runtime_error("queued failure"); });
  QueueOnGuiThread([&] { after = true; });
  EXPECT_TRUE(PumpUntil([&] { return after.load(); }));
}

// A guard for a test that runs the main loop: it ends the loop after 10 s and notes that it did.
guint QuitMainLoopLater(bool& gaveUp) {
  return g_timeout_add_seconds(
      10,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      &gaveUp);
}

TEST_F(ApplicationTest, TerminationSignalsEndTheMainLoopAndEveryModalLoop) {
  InstallQuitSignals();
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    ResetQuitRequest();
    TForm2 dialog;
    TForm main("main", 10, 10, 100, 100);
    struct TOpen {
      TForm2* dialog;
      bool returned = false;
    } open{&dialog};
    bool gaveUp = false;
    // In the main loop, a modal dialog; inside it the signal arrives.
    g_idle_add(
        [](gpointer data) -> gboolean {
          auto* args = static_cast<TOpen*>(data);
          args->dialog->ShowModal();
          args->returned = true;
          return G_SOURCE_REMOVE;
        },
        &open);
    TModalScript script;
    script.WhenShown(dialog, [signal] { raise(signal); });
    const guint watchdog = QuitMainLoopLater(gaveUp);
    RunMainLoop(main);
    if (!gaveUp) g_source_remove(watchdog);
    EXPECT_FALSE(gaveUp);
    EXPECT_TRUE(script.Finished());
    EXPECT_TRUE(open.returned);
    EXPECT_TRUE(QuitRequested());
    EXPECT_FALSE(dialog.Visible());
    EXPECT_FALSE(dialog.Accepted);
  }
}

// A signal that arrives before any loop has run (just after the last step of start-up) counts
// at once: the main form is never shown.
TEST_F(ApplicationTest, ASignalBeforeTheMainLoopKeepsTheMainFormFromShowing) {
  InstallQuitSignals();
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    ResetQuitRequest();
    TForm main("main", 10, 10, 100, 100);
    bool mapped = false;
    g_signal_connect(
        main.Window(), "map",
        G_CALLBACK(+[](GtkWidget*, gpointer flag) { *static_cast<bool*>(flag) = true; }), &mapped);
    ASSERT_EQ(raise(signal), 0);  // handled on this thread before raise returns
    EXPECT_TRUE(QuitRequested());
    RunMainLoop(main);
    EXPECT_FALSE(mapped);
    EXPECT_FALSE(main.Visible());
    // The wake-up the signal left for the loop still ends a loop that runs later.
    bool gaveUp = false;
    const guint watchdog = QuitMainLoopLater(gaveUp);
    ResetQuitRequest();
    gtk_main();
    if (!gaveUp) g_source_remove(watchdog);
    EXPECT_FALSE(gaveUp);
    EXPECT_TRUE(QuitRequested());
  }
}

TEST_F(ApplicationTest, ClosingTheMainFormEndsTheMainLoop) {
  TForm main("main", 10, 10, 100, 100);
  TModalScript script;
  script.WhenShown(main, [&] { SendDeleteEvent(GTK_WIDGET(main.Window())); });
  RunMainLoop(main);
  EXPECT_TRUE(script.Finished());
  EXPECT_TRUE(QuitRequested());
  EXPECT_FALSE(main.Visible());
  // Once quit is requested, a modal showing returns at once with nothing accepted.
  TForm2 dialog;
  // Set beforehand so that the false below can only come from ShowModal clearing it.
  dialog.Accepted = true;
  dialog.ShowModal();
  EXPECT_FALSE(dialog.Accepted);
  EXPECT_FALSE(dialog.Visible());
}

// Takes over the list and frees its nodes but not the pixbufs, which suits GTK's icon list
// getters: they return a new container around shared images. An empty list is a null pointer and
// counts as 0.
std::size_t IconCount(GList* list) {
  const std::size_t count = g_list_length(list);
  g_list_free(list);
  return count;
}

// The icon comes after the main window's first paint: that window, realized by then, must
// take it as well as every window made afterwards.
TEST_F(ApplicationTest, IconIsEmbeddedAtEverySizeAndReachesWindowsRealizedBefore) {
  const auto images = AppIconImages();
  const std::vector<int> sizes = {16, 32, 48, 64, 128};
  ASSERT_EQ(images.size(), sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(gdk_pixbuf_get_width(images[i].get()), sizes[i]);
    EXPECT_EQ(gdk_pixbuf_get_height(images[i].get()), sizes[i]);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(images[i].get()));
  }
  gtk_window_set_default_icon_list(nullptr);  // as at start-up, whatever ran before
  TForm before("before", 0, 0, 100, 100);
  ASSERT_EQ(IconCount(gtk_window_get_icon_list(before.Window())), 0U);
  InstallAppIcon();
  EXPECT_EQ(IconCount(gtk_window_get_default_icon_list()), sizes.size());
  EXPECT_EQ(IconCount(gtk_window_get_icon_list(before.Window())), sizes.size());
  // Installed once: a second call leaves the list that windows already hold.
  GList* installed = gtk_window_get_default_icon_list();
  InstallAppIcon();
  GList* again = gtk_window_get_default_icon_list();
  EXPECT_EQ(again->data, installed->data);
  g_list_free(again);
  g_list_free(installed);
}

// Counts the window's paints without taking part in them.
gboolean CountPaint(GtkWidget* /*widget*/, GdkEvent* /*event*/, gpointer count) {
  ++*static_cast<int*>(count);
  // FALSE lets the expose event go on to the other handlers, so the window is still painted.
  return FALSE;
}

TEST_F(ApplicationTest, WorkAfterTheFirstPaintRunsOnceAfterThatPaint) {
  TForm form("form", 0, 0, 100, 100);
  int paints = 0;
  int runs = 0;
  // Starts at -1 so that a run before any paint, which would store 0, differs from no run at all.
  int paintsBeforeTheRun = -1;
  g_signal_connect(form.Window(), "expose-event", G_CALLBACK(CountPaint), &paints);
  form.AfterFirstPaint([&] {
    ++runs;
    paintsBeforeTheRun = paints;
  });
  ProcessPendingEvents();
  EXPECT_EQ(runs, 0) << "the form has not been shown";
  form.Show();
  ASSERT_TRUE(PumpUntil([&] { return runs == 1; }, std::chrono::seconds(30)));
  EXPECT_GE(paintsBeforeTheRun, 1);
  const int paintsThen = paints;
  // Forces another paint and waits until it is counted, since work still attached to painting
  // would run a second time here.
  gtk_widget_queue_draw(GTK_WIDGET(form.Window()));
  ASSERT_TRUE(PumpUntil([&] { return paints > paintsThen; }, std::chrono::seconds(30)));
  ProcessPendingEvents();
  EXPECT_EQ(runs, 1);
}

TEST_F(ApplicationTest, WorkAfterTheFirstPaintNeverRunsWhenTheFormGoesFirst) {
  int runs = 0;
  {
    TForm form("form", 0, 0, 100, 100);
    int paints = 0;
    // Connected after the form's own first-paint handler: when it runs, the work is queued
    // and not yet run.
    form.AfterFirstPaint([&] { ++runs; });
    g_signal_connect_after(form.Window(), "expose-event", G_CALLBACK(CountPaint), &paints);
    form.Show();
    // One iteration at a time: the work's idle must still be waiting when the form goes.
    ASSERT_TRUE(WaitFor(
        [&] {
          gtk_main_iteration_do(FALSE);
          return paints > 0;
        },
        std::chrono::seconds(30)));
    // If the work had already run, destroying the form would have nothing to cancel and the last
    // check would prove nothing.
    ASSERT_EQ(runs, 0);
  }
  ProcessPendingEvents();
  EXPECT_EQ(runs, 0);
}

TEST_F(ApplicationTest, AnErrorEscapingAHandlerIsShown) {
  const MessageCapture messages;
  TForm form("form", 0, 0, 100, 100);
  TButton button(form, "throw", 0, 0, 50, 20);
  button.OnClick([] { throw std::runtime_error("cannot write streams.json: No space left"); });
  // An exception must not travel through GTK's C frames, so it has to be caught around the handler
  // and its text passed to the message box, which is captured here.
  button.Click();
  EXPECT_EQ(messages.Texts(),
            (std::vector<std::string>{"cannot write streams.json: No space left"}));
}

// The general error display, as the user sees it: the program's box with the error icon,
// whether the failure escaped a button's handler or an action that waited for a pass.
TEST_F(ApplicationTest, AFailedSaveIsShownWithTheErrorIcon) {
  WireHooks(nullptr, nullptr);  // the plain message and error boxes, as after start-up
  const std::string failure = "cannot write \"streams.json\": No space left on device";
  TForm form("form", 0, 0, 100, 100);
  TButton button(form, "save", 0, 0, 50, 20);
  button.OnClick([&] { throw std::runtime_error(failure); });
  struct TCase {
    const char* name;
    std::function<void()> fail;
  };
  const std::vector<TCase> cases = {
      {"in a handler", [&] { button.Click(); }},
      {"in an action that waited for a pass",
       [&] {
         TPassHoldingStreamsLock pass;
         WhenStreamsFree([&] { throw std::runtime_error(failure); });
         pass.Release();
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TMessageDialogSeen seen;
    TModalScript script;
    script.WhenMessageDialog([&](GtkWidget* dialog) {
      seen = ReadMessageDialog(dialog);
      ClickResponse(dialog, GTK_RESPONSE_OK);
    });
    c.fail();
    ASSERT_TRUE(PumpUntil([&] { return script.Finished() || script.TimedOut(); }));
    ASSERT_FALSE(script.TimedOut()) << "no box was shown";
    EXPECT_EQ(seen.type, GTK_MESSAGE_ERROR);
    EXPECT_EQ(seen.text, failure);
    EXPECT_EQ(seen.title, "Kestrola");
    EXPECT_EQ(seen.responses, (std::vector<int>{GTK_RESPONSE_OK}));
  }
}

TEST_F(ApplicationTest, RadioGroupCanHoldNoSelection) {
  TForm form("form", 0, 0, 100, 100);
  TRadioGroup group;
  TRadioButton first(form, group, "first", 0, 0, -1, 20);
  TRadioButton second(form, group, "second", 0, 20, -1, 20);
  EXPECT_FALSE(first.Checked() || second.Checked());
  second.SetChecked(true);
  first.SetChecked(true);
  EXPECT_TRUE(first.Checked());
  EXPECT_FALSE(second.Checked());
  second.SetChecked(false);  // not the selected one: nothing changes
  EXPECT_TRUE(first.Checked());
  first.SetChecked(false);
  EXPECT_FALSE(first.Checked() || second.Checked());
}

}  // namespace
