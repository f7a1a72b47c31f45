// The program's state put back as a fresh process has it, for each test that touches any of
// it: the catalogue and the settings, the scheduler and its notifier, the remux workers, the
// journal's table, the interpreter and temporary directory, every hook (the GUI seams, the
// process wait hooks of this thread, the bootstrap's step texts), the windows' globals, the
// quit request and the queue of GUI actions waiting for StreamsLock.
#pragma once

#include <gtest/gtest.h>

// Resets on construction (whatever an earlier test left) and again on destruction, so that
// the recorders and conversions of the test end before its directories go: declare it after
// the test's base directory. Runs on the test's main thread, where the wait hooks live.
// What it leaves: the base directory's lock, which is held per directory (a new base
// directory finds none, as a fresh process does); a notifier made earlier, which lives as
// long as the process (a queued call may still reach it) and is reset as CreateNotifier
// resets it; and what is made once for the process and holds nothing of a run (the
// spawner thread, the quit signal's pipe, the random generator, GTK's types).
class TFreshProgramState {
 public:
  TFreshProgramState();
  ~TFreshProgramState();
  TFreshProgramState(const TFreshProgramState&) = delete;
  TFreshProgramState& operator=(const TFreshProgramState&) = delete;
};

// Puts the program's state back as TFreshProgramState does.
void ResetProgramState();

// A test of its own with fresh program state ("using StreamsOpsTest = TProgramStateTest;").
class TProgramStateTest : public ::testing::Test {
 private:
  TFreshProgramState fresh_;
};
