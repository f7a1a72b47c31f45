// A stand-in for the GUI thread's queue: records queued calls, and runs them either when
// the test asks or at once on the queuing thread.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "util/GuiSeams.h"

class GuiQueueCapture {
 public:
  explicit GuiQueueCapture(bool runAtOnce = false) {
    SetGuiQueue([this, runAtOnce](std::function<void()> call) {
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++queued_;
        if (!runAtOnce) {
          waiting_.push_back(std::move(call));
          return;
        }
      }
      call();
    });
  }
  ~GuiQueueCapture() { SetGuiQueue({}); }
  GuiQueueCapture(const GuiQueueCapture&) = delete;
  GuiQueueCapture& operator=(const GuiQueueCapture&) = delete;

  // Calls queued since creation, run or not.
  std::size_t Queued() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return queued_;
  }
  // Runs the waiting calls on this thread, as the GUI loop would.
  void RunWaiting() {
    std::vector<std::function<void()>> calls;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      calls.swap(waiting_);
    }
    for (auto& call : calls) call();
  }

 private:
  mutable std::mutex mutex_;
  std::size_t queued_ = 0;
  std::vector<std::function<void()>> waiting_;
};
