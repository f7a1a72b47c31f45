// Program-wide GUI services: the icon on every window, the real message box, the queue
// that runs calls from other threads on the GUI thread, and the main event loop.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "ui/Widgets.h"
#include "util/GuiSeams.h"

inline constexpr const char* MessageCaption = "Kestrola";

// The icon decoded at every embedded size, smallest first.
std::vector<TGObjectPtr<GdkPixbuf>> AppIconImages();
// Makes the icon the default of every window created afterwards and gives it to the
// realized windows without one. Does nothing once the icon is installed: decoding it and
// handing it to the window manager costs some milliseconds, which the program spends after
// its main window is on screen.
void InstallAppIcon();

// The windows are laid out in fixed pixels for this font; with the desktop's (often
// larger) font their captions would be cut off.
inline constexpr const char* AppFont = "Sans 9";
// The program's font at the desktop's text scale (TextScale): AppFont when it is 1.
std::string AppFontName(double textScale);
// Follows the desktop's font size (XSETTINGS Gtk/FontName, read through GTK's settings):
// above 10 points the windows, their text and controls grow by its size / 10
// (SetTextScale), in the program's font; at 10 points or less everything is as laid out.
// Before the first window; once.
void InstallAppFont();
// Loads fontconfig's configuration and font caches (several milliseconds, which the first
// text measured would spend otherwise); safe on any thread.
void LoadFontConfiguration();

// The program's message box: the icon installed first (a message of the first moments may
// come before the main window), then the GTK box with the program's caption.
void AppMessageBox(const std::string& text);
// The same with the error icon.
void AppErrorBox(const std::string& text);

// The GUI thread's queue for calls from other threads, via g_idle_add (safe from any thread).
// Installed as QueueOnGuiThread by WireHooks (app/Hooks.h) with Poster. Calls still pending
// when it is destroyed are dropped, not run.
class TGuiQueue {
 public:
  TGuiQueue();
  ~TGuiQueue();
  // Queues a call; it holds only the queue's shared state, so it may outlive the queue.
  TQueueFn Poster() const;
  TGuiQueue(const TGuiQueue&) = delete;
  TGuiQueue& operator=(const TGuiQueue&) = delete;

  struct TState {
    std::atomic<bool> open{true};
  };

 private:
  std::shared_ptr<TState> state_;
};

// Shows the main form and runs the event loop until RequestQuit (closing the main form
// requests it). Returns at once, without showing it, when quit was requested before.
void RunMainLoop(TForm& mainForm);
