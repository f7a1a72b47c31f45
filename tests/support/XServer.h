// X servers of a test's own: an Xvfb on a free display number, and a window manager on it,
// both ended (by their process ids) with the objects.
#pragma once

#include <optional>
#include <string>

#include "util/Processes.h"

class TXvfb {
 public:
  // screen: Xvfb's WIDTHxHEIGHTxDEPTH.
  TXvfb(const std::string& screen, int dpi);
  // SIGTERM, and a wait for the server to remove its lock and socket: a killed one leaves
  // them, and stale locks use up the display numbers.
  ~TXvfb();
  TXvfb(const TXvfb&) = delete;
  TXvfb& operator=(const TXvfb&) = delete;
  // Empty when no server could be started.
  const std::string& Display() const { return display_; }
  // The server goes away at once (SIGKILL), as a crashed one does.
  void End();

 private:
  std::optional<TChildProcess> server_;
  std::string display_;
};

// metacity on the display, started with an in-memory settings store so that no session bus
// or user settings are involved (its key bindings are its defaults, Alt-F4 closing a window).
class TMetacity {
 public:
  explicit TMetacity(const std::string& display);
  // Whether it runs and manages the screen (_NET_SUPPORTING_WM_CHECK on the root window).
  bool Managing() const { return managing_; }

 private:
  std::optional<TChildProcess> manager_;
  bool managing_ = false;
};
