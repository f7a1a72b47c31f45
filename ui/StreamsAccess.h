// How the GUI thread reaches the catalogue without ever waiting for StreamsLock: a scheduler
// pass may hold it for a long while (it starts every due recording under it), and the window
// must keep drawing and answering meanwhile.
#pragma once

#include <functional>

// Runs the action with StreamsLock held by the GUI thread: at once when the lock is free and
// no earlier action waits; otherwise the action waits in line and runs as soon as the lock
// is free, after those queued before it, while the GUI loop goes on. Inside an action the
// lock is already ours, so a nested call runs at once. An exception of an action queued for
// later is shown as a message once the lock has been let go; one of an action run at once
// reaches the caller. An action may open a modal window (a message box): the lock stays held
// while it is up, so the scheduler waits, and the actions queued meanwhile run after it.
void WhenStreamsFree(std::function<void()> action);
// Whether an action runs on the GUI thread now, StreamsLock held by it.
bool StreamsActionRunning();
// At shutdown, before the catalogue is saved for the last time: runs every waiting action
// now, waiting for the lock as long as it takes, so that nothing the user did is lost.
void RunWaitingStreamsActions();
