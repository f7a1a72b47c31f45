// The scheduler thread: it records what the GUI asks for, notifies once per changing
// pass, and stops within its bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "engine/Scheduler.h"
#include "scheduler_fixture.h"
#include "scheduler_gui_queue.h"
#include "support/ProgramState.h"

namespace {

// Runs StopScheduler on a thread of its own and answers whether it returned within the
// bound. The thread is detached, so a hanging stop fails the test instead of blocking it. The
// bound is such a guard, far above a pass and its pause even on a busy machine, not a measure.
bool StopsWithin(std::chrono::milliseconds bound) {
  const auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread([done] {
    StopScheduler();
    done->store(true);
  }).detach();
  return WaitFor([&] { return done->load(); }, bound);
}

class SchedulerThreadTest : public SchedulerFixture {
 protected:
  SchedulerThreadTest() {
    CreateNotifier();
    Notifier->SetCallback([this](bool redraw) {
      ++calls;
      if (redraw) ++redraws;
    });
  }

  std::atomic<int> calls{0};
  std::atomic<int> redraws{0};
};

TEST_F(SchedulerThreadTest, StartThenStopReturns) {
  StartScheduler();
  EXPECT_TRUE(StopsWithin(std::chrono::seconds(60)));
  EXPECT_TRUE(SchedulerStopped.load());
  EXPECT_FALSE(SchedulerRunning.load());
}

TEST_F(SchedulerThreadTest, RecordsARequestedStreamAndNotifiesEachChangingPass) {
  GuiQueueCapture queue(true);  // each queued call runs at once, so none is coalesced
  StartScheduler();
  const std::size_t i = Add(LiveLink, "ts", "00:00:01");
  {
    const std::lock_guard<std::recursive_mutex> lock(StreamsLock);
    StartDownload(At(i));
  }
  // "checking" -> "downloading", then "idle" once the second has passed.
  EXPECT_TRUE(WaitFor([&] { return calls.load() >= 2; }));
  EXPECT_TRUE(StopsWithin(std::chrono::seconds(60)));

  const std::lock_guard<std::recursive_mutex> lock(StreamsLock);
  EXPECT_EQ(At(i).status, "idle");
  EXPECT_EQ(At(i).recorder, nullptr);
  EXPECT_EQ(calls.load(), 2);  // passes without a change notify nothing
  EXPECT_EQ(queue.Queued(), 2u);
  EXPECT_EQ(redraws.load(), 0);
  bool recorded = false;
  for (const std::string& name : VideoFiles())
    recorded = recorded || name.rfind("Late Show 0 ", 0) == 0;
  EXPECT_TRUE(recorded);
}

}  // namespace
