#include "ui/QuitSignals.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace {

std::atomic<bool> quitRequested{false};
// Set by the quit signals' handler, so that a signal counts at once, also before any GUI loop
// has run; the byte it writes to the pipe wakes the loop, which then ends (RequestQuit).
std::atomic<bool> quitSignalled{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler sets it");
int quitSignalPipe[2] = {-1, -1};  // for the whole run: a signal may come at any moment

void NoteQuitSignal(int /*signal*/) {
  const int savedErrno = errno;
  quitSignalled = true;
  const char byte = 0;
  // A full pipe already holds a wake-up.
  [[maybe_unused]] const ssize_t written = write(quitSignalPipe[1], &byte, 1);
  errno = savedErrno;
}

gboolean QuitOnSignal(gint fd, GIOCondition /*condition*/, gpointer /*data*/) {
  char bytes[64];
  while (read(fd, bytes, sizeof bytes) > 0) {
  }
  RequestQuit();
  return G_SOURCE_CONTINUE;
}

}  // namespace

void RequestQuit() {
  quitRequested = true;
  // Modal loops watch the flag; gtk_main is the only loop that needs telling.
  if (gtk_main_level() > 0) gtk_main_quit();
}

bool QuitRequested() { return quitRequested || quitSignalled; }

bool QuitSignalled() { return quitSignalled; }

void ResetQuitRequest() {
  quitRequested = false;
  quitSignalled = false;
}

void InstallQuitSignals() {
  if (quitSignalPipe[0] >= 0) return;  // installed already
  // Without a pipe the signals keep their default action: the program ends at once.
  if (!g_unix_open_pipe(quitSignalPipe, FD_CLOEXEC, nullptr)) return;
  g_unix_set_fd_nonblocking(quitSignalPipe[0], TRUE, nullptr);
  g_unix_set_fd_nonblocking(quitSignalPipe[1], TRUE, nullptr);
  g_unix_fd_add(quitSignalPipe[0], G_IO_IN, QuitOnSignal, nullptr);
  struct sigaction action{};
  action.sa_handler = NoteQuitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
}
