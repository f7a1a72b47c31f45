#include "ui/StreamsAccess.h"

#include <glib.h>

#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include "catalogue/Functionality.h"
#include "util/GuiSeams.h"

namespace {

// How often a waiting action looks for the lock: short against the 150 ms a window may
// take to answer, long enough to cost nothing.
constexpr guint RetryMs = 5;

// GUI thread only.
std::deque<std::function<void()>> waiting;
guint retrySource = 0;
int depth = 0;  // > 0 while an action runs, the lock held by this thread

// The lock has been taken for the action already; it is let go here, also on an exception.
void RunLocked(const std::function<void()>& action) {
  const std::lock_guard<std::recursive_mutex> lock(StreamsLock, std::adopt_lock);
  ++depth;
  struct TLeave {
    ~TLeave() { --depth; }
  } leave;
  action();
}

gboolean RunWaiting(gpointer /*data*/) {
  // An action that runs a nested loop (a message box of its own) finishes first.
  if (depth > 0) return G_SOURCE_CONTINUE;
  while (!waiting.empty()) {
    if (!StreamsLock.try_lock()) return G_SOURCE_CONTINUE;
    const std::function<void()> action = std::move(waiting.front());
    waiting.pop_front();
    // RunLocked has let the lock go when it throws: the failure is told without it, so that
    // the scheduler goes on while the message is up.
    try {
      RunLocked(action);
    } catch (const std::exception& error) {
      ShowError(error.what());
    } catch (...) {
      ShowError("Unknown error.");
    }
  }
  retrySource = 0;
  return G_SOURCE_REMOVE;
}

}  // namespace

void WhenStreamsFree(std::function<void()> action) {
  if (depth > 0) {
    StreamsLock.lock();  // ours already: returns at once
    RunLocked(action);
    return;
  }
  if (waiting.empty() && StreamsLock.try_lock()) {
    RunLocked(action);
    return;
  }
  waiting.push_back(std::move(action));
  if (retrySource == 0) retrySource = g_timeout_add(RetryMs, RunWaiting, nullptr);
}

bool StreamsActionRunning() { return depth > 0; }

void RunWaitingStreamsActions() {
  while (!waiting.empty()) {
    StreamsLock.lock();
    const std::function<void()> action = std::move(waiting.front());
    waiting.pop_front();
    // The windows are going; only standard error is left to tell.
    try {
      RunLocked(action);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "Kestrola: %s\n", error.what());
    } catch (...) {
      std::fprintf(stderr, "Kestrola: unknown error in a waiting action\n");
    }
  }
  if (retrySource != 0) g_source_remove(retrySource);
  retrySource = 0;
}
