// The notifier: at most one queued call on the GUI thread, whatever the number of changes.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/Scheduler.h"
#include "scheduler_gui_queue.h"
#include "support/ProgramState.h"

namespace {

// The notifier is one for the process: each test starts with it as CreateNotifier leaves it.
using NotifierTest = TProgramStateTest;

TEST_F(NotifierTest, CreatedEmpty) {
  CreateNotifier();
  ASSERT_NE(Notifier, nullptr);
  EXPECT_FALSE(Notifier->callback);
  EXPECT_FALSE(Notifier->pending.load());
}

TEST_F(NotifierTest, NotifiesCoalesceUntilTheQueuedCallHasRun) {
  GuiQueueCapture queue;
  TStatus status;
  std::vector<bool> seen;
  bool pendingDuringCall = false;
  status.SetCallback([&](bool redraw) {
    seen.push_back(redraw);
    pendingDuringCall = status.pending.load();
  });

  status.Notify();
  status.Notify();
  EXPECT_EQ(queue.Queued(), 1u);
  EXPECT_TRUE(seen.empty());  // nothing runs before the GUI loop does

  queue.RunWaiting();
  EXPECT_EQ(seen, std::vector<bool>{false});
  EXPECT_TRUE(pendingDuringCall);  // cleared only after the callback
  EXPECT_FALSE(status.pending.load());

  status.Notify();
  EXPECT_EQ(queue.Queued(), 2u);
  queue.RunWaiting();
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(NotifierTest, ConcurrentNotifiesQueueOneCall) {
  GuiQueueCapture queue;
  TStatus status;
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&status] {
      for (int n = 0; n < 1000; ++n) status.Notify();
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(queue.Queued(), 1u);
}

TEST_F(NotifierTest, PendingClearsWithoutCallbackOrWhenItThrows) {
  GuiQueueCapture queue;
  TStatus status;
  status.Notify();
  queue.RunWaiting();
  EXPECT_FALSE(status.pending.load());

  status.SetCallback([](bool) { throw std::runtime_error("redraw failed"); });
  status.Notify();
  EXPECT_THROW(queue.RunWaiting(), std::runtime_error);
  EXPECT_FALSE(status.pending.load());
  status.Notify();
  EXPECT_EQ(queue.Queued(), 3u);
}

}  // namespace
