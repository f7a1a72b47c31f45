// The small window of the first seconds: while the Python bootstrap's commands run (a venv
// to create, streamlink to upgrade over a slow network) and while the update check waits
// for the web site, it shows the icon, what is being done and a pulsing bar, so that the
// user sees the program is starting.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "ui/UpdateCheck.h"
#include "ui/Widgets.h"

inline constexpr const char* SplashTitle = "Starting Kestrola";

// The targets of the start-up hooks, which WireHooks (app/Hooks.h) installs: it takes the
// bootstrap's step texts (ShowStep), keeps itself drawn and pulsing through the process wait
// hook of this (the GUI) thread (Pulse), and hides itself for good before any message box
// (Dismiss). It appears only when a command still runs `ShowDelay` after its creation, so
// that a quick start does not flash it. The destructor removes the window; the hooks must be
// wired elsewhere before then.
class TStartupSplash {
 public:
  static constexpr std::chrono::milliseconds ShowDelay{250};

  TStartupSplash();
  ~TStartupSplash();
  TStartupSplash(const TStartupSplash&) = delete;
  TStartupSplash& operator=(const TStartupSplash&) = delete;

  // The window and its bar, made when first asked for.
  GtkWindow* Window() const;
  GtkProgressBar* Bar() const;

  // The start-up update check (CheckForUpdate), with this window up and saying so while it
  // waits for the site; an update message hides the window first, as any message does.
  void RunUpdateCheck(TUpdateCheck& check);

  void ShowStep(const std::string& text);
  // Runs the pending events (quit signals arrive through them) and pulses the bar once the
  // window may show.
  void Pulse();
  // Hidden for good: before a message box.
  void Dismiss();

 private:
  bool Shown() const;

  mutable std::optional<TOwnedWidget> window_;
  mutable GtkWidget* icon_ = nullptr;
  mutable GtkWidget* label_ = nullptr;
  mutable GtkWidget* bar_ = nullptr;
  std::string step_;
  std::chrono::steady_clock::time_point showAt_;
  bool dismissed_ = false;
};

// "Finishing 1 recording…", "Finishing 3 recordings…".
std::string FinishingText(int unfinished);
// While `unfinished` answers more than 0, a window like the start-up window says how many
// conversions are left (its title too), counting down, and the GUI loop runs. Answers true
// once none is left; false at once when the user closes the window or a quit signal arrives
// meanwhile (the quit request that ended the main window does not count).
bool RunFinishingWindow(const std::function<int()>& unfinished);
