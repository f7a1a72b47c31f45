// A deliberate data race between a worker thread and a call it queued on the GUI thread,
// built only in the ThreadSanitizer build. scripts/sanitize.sh runs it on its own and
// fails unless ThreadSanitizer reports the race: that proves the suppressions still let a
// race through whose GUI side runs inside GLib's and GTK's dispatch (every GUI callback).
// Not a test of CTest: a run that reports the race is what success looks like here.
#include <gtk/gtk.h>

#include <cstdio>
#include <thread>

#include "ui/Application.h"
#include "util/GuiSeams.h"

namespace {

// Written by the worker and by the queued call with nothing ordering the two.
long unguarded = 0;

// Named so that the script can find it in the report's stack.
[[gnu::noinline]] void KestrolaRaceProbeOnGuiThread() { unguarded += 1; }

void Quit(GMainLoop* plainLoop) {
  if (plainLoop != nullptr) {
    g_main_loop_quit(plainLoop);
  } else {
    gtk_main_quit();
  }
}

}  // namespace

int main() {
  // The GTK main loop when there is a display (the GUI's own dispatch, GTK frames included),
  // else a plain GLib loop.
  const bool gtk = gtk_init_check(nullptr, nullptr);
  GMainLoop* plainLoop = gtk ? nullptr : g_main_loop_new(nullptr, FALSE);
  const TGuiQueue queue;
  SetGuiQueue(queue.Poster());
  std::thread worker([plainLoop] {
    QueueOnGuiThread([plainLoop] {
      KestrolaRaceProbeOnGuiThread();
      Quit(plainLoop);
    });
    // After the hand-over: what came before it is ordered, this write is not.
    unguarded += 1;
  });
  if (plainLoop != nullptr) {
    g_main_loop_run(plainLoop);
    g_main_loop_unref(plainLoop);
  } else {
    gtk_main();
  }
  worker.join();
  std::printf("gui race probe: value %ld (%s loop)\n", unguarded, gtk ? "GTK" : "GLib");
  return 0;
}
