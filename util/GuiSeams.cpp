/*
 * Holds replaceable GUI callbacks under one mutex; users copy a callback while locked and call it
 * unlocked, with errors falling back to messages and messages to stderr.
 */
#include "util/GuiSeams.h"

#include <cstdio>
#include <mutex>
#include <utility>

namespace {

std::mutex seamsLock;
TMessageBoxFn messageBox;
TMessageBoxFn errorBox;
TQueueFn guiQueue;

}  // namespace

void SetMessageBox(TMessageBoxFn fn) {
  std::lock_guard<std::mutex> lock(seamsLock);
  messageBox = std::move(fn);
  // An error box lasts only if it is installed after the message box.
  errorBox = nullptr;
}

void SetErrorBox(TMessageBoxFn fn) {
  std::lock_guard<std::mutex> lock(seamsLock);
  errorBox = std::move(fn);
}

namespace {

// A copy taken under the lock: the box runs without it, and may be replaced meanwhile.
TMessageBoxFn Installed(const TMessageBoxFn& box) {
  // Callers pass the global by reference, so it is first read here, under the lock.
  std::lock_guard<std::mutex> lock(seamsLock);
  return box;
}

}  // namespace

void ShowError(const std::string& text) {
  if (const TMessageBoxFn fn = Installed(errorBox)) {
    fn(text);
  } else {
    ShowMessage(text);
  }
}

void ShowMessage(const std::string& text) {
  if (const TMessageBoxFn fn = Installed(messageBox)) {
    fn(text);
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
}

void SetGuiQueue(TQueueFn fn) {
  std::lock_guard<std::mutex> lock(seamsLock);
  guiQueue = std::move(fn);
}

void QueueOnGuiThread(std::function<void()> call) {
  TQueueFn fn;
  {
    std::lock_guard<std::mutex> lock(seamsLock);
    fn = guiQueue;
  }
  // Called unlocked, since a queue running the call at once may re-enter these functions and the
  // mutex is not recursive.
  if (fn) fn(std::move(call));
}
