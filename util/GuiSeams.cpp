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
  errorBox = nullptr;
}

void SetErrorBox(TMessageBoxFn fn) {
  std::lock_guard<std::mutex> lock(seamsLock);
  errorBox = std::move(fn);
}

void ShowError(const std::string& text) {
  TMessageBoxFn fn;
  {
    std::lock_guard<std::mutex> lock(seamsLock);
    fn = errorBox;
  }
  if (fn) {
    fn(text);
  } else {
    ShowMessage(text);
  }
}

void ShowMessage(const std::string& text) {
  TMessageBoxFn fn;
  {
    std::lock_guard<std::mutex> lock(seamsLock);
    fn = messageBox;
  }
  if (fn) {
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
  if (fn) fn(std::move(call));
}
