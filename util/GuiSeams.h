// The two ways code outside ui/ reaches the GUI: showing a modal message (or error), and queuing a
// call on the GUI thread. The GUI installs real implementations at start-up; tests
// install their own to capture texts or run queued calls.
// Errors: none of their own; what an installed function throws reaches the caller.
#pragma once

#include <functional>
#include <string>

using TMessageBoxFn = std::function<void(const std::string& text)>;
using TQueueFn = std::function<void(std::function<void()> call)>;

// Installs the message box; an empty function restores the default (standard error).
// Errors go to it too from then on, until an error box is installed.
void SetMessageBox(TMessageBoxFn fn);
// Shows a modal message box with an OK button; returns when the user has closed it.
void ShowMessage(const std::string& text);
// Installs the box for errors (one with the error icon); empty: errors go to the message box.
void SetErrorBox(TMessageBoxFn fn);
// Shows a failure (a file that could not be written) as ShowMessage does, in the error box.
void ShowError(const std::string& text);

// Installs the GUI-thread queue; it must be safe to call from any thread.
void SetGuiQueue(TQueueFn fn);
// Queues the call on the GUI thread; without an installed queue the call is dropped.
void QueueOnGuiThread(std::function<void()> call);
