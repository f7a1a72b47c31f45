// The top-level windows another process shows on the X display, seen from our own
// connection (Xlib's headers stay in the .cpp: their macros clash with ordinary names).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

class TProgramWindows {
 public:
  // Throws std::runtime_error when the display (DISPLAY) cannot be opened.
  TProgramWindows();
  ~TProgramWindows();
  TProgramWindows(const TProgramWindows&) = delete;
  TProgramWindows& operator=(const TProgramWindows&) = delete;

  // The titles of the process's viewable top-level windows (by their _NET_WM_PID).
  std::vector<std::string> Viewable(pid_t pid);

 private:
  struct TDisplay;
  std::unique_ptr<TDisplay> display_;
};
