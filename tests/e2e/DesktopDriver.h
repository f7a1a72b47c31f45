// Drives the windows of another process on the X display as a person would: xdotool moves
// the pointer, clicks and types through the XTEST extension, and a window is closed with
// the WM_DELETE_WINDOW request that a window manager sends when its close button is pressed
// (the test display has no window manager, and destroying the window is not closing it).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A rectangle in the coordinates of a form's layout table (96 dpi pixels).
struct TBox {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
};

// A mapped top-level window: its X id and its place on the screen. Without a window manager
// there is no frame, so this is the client area.
struct TScreenWindow {
  unsigned long id = 0;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The first visible window of the process whose name matches the pattern (xdotool's
// regular expression); windows of other programs on the same display are never taken.
std::optional<TScreenWindow> FindVisibleWindow(pid_t pid, const std::string& namePattern);
// Waits up to 30 seconds for such a window. Every look is an X connection of its own
// (xdotool), so it looks every 200 ms: looking every 10 ms on a busy machine can fill the
// server's queue of connections, so that a program starting just then cannot open the display.
std::optional<TScreenWindow> WaitForVisibleWindow(pid_t pid, const std::string& namePattern);
// The names of all visible windows; for failure messages.
std::vector<std::string> VisibleWindowNames();

// A form on the screen. The program scales its layout with the screen's resolution, so a
// point of the layout table lands at the window's origin plus the point times the ratio of
// the window's actual size to its designed client size.
struct TFormOnScreen {
  TScreenWindow window;
  int designWidth = 0;
  int designHeight = 0;

  // The screen point of a layout point.
  std::pair<int, int> At(double left, double top) const;
};

// Moves the pointer to the screen point and clicks the first button.
void ClickAt(std::pair<int, int> point);
// Clicks the middle of a control.
void ClickControl(const TFormOnScreen& form, const TBox& box);
// Clicks the text part of a spin edit (left of its arrows).
void ClickSpinText(const TFormOnScreen& form, const TBox& box);
// Types the text into whatever has the keyboard focus.
void TypeText(const std::string& text);
// Asks the window manager to raise the window and give it the keyboard focus, and waits
// until it has; there must be a window manager.
void ActivateWindow(unsigned long windowId);
// Presses a key combination in xdotool's notation, such as "ctrl+a" or "Tab".
void PressKey(const std::string& keys);

// Whether the window announces the WM_DELETE_WINDOW protocol, as a window manager checks.
bool AcceptsCloseRequest(unsigned long windowId);
// A property of 32-bit items of the window (0: the root window), such as _NET_FRAME_EXTENTS,
// _NET_WM_STATE or _NET_CLIENT_LIST; empty when it has none.
std::vector<unsigned long> Format32Property(unsigned long windowId, const std::string& property);
// The names of atoms, such as the items of _NET_WM_ALLOWED_ACTIONS.
std::vector<std::string> AtomNames(const std::vector<unsigned long>& atoms);
// The widths of the images in the window's icon (_NET_WM_ICON), in their order; none when it
// has no icon.
std::vector<int> IconWidths(unsigned long windowId);
// Sends the window the WM_DELETE_WINDOW client message. Throws std::runtime_error when the
// display cannot be opened.
void SendCloseRequest(unsigned long windowId);

// Asks the window manager to close the window (_NET_CLOSE_WINDOW to the root window), as a
// window list or pager does; the manager passes it on as WM_DELETE_WINDOW.
void SendNetCloseWindow(unsigned long windowId);

// The top-level windows mapped on the display from construction on, as the X server reports
// each map: looking at the visible windows now and then would miss one that is up for a
// moment only. Each window's process and title are read as its map is read, while it still
// exists. Throws std::runtime_error when the display cannot be opened.
class TWindowMaps {
 public:
  struct TMapped {
    pid_t pid = 0;      // 0 when the window was gone before it could be read
    std::string title;  // _NET_WM_NAME, else WM_NAME
  };

  TWindowMaps();
  ~TWindowMaps();
  TWindowMaps(const TWindowMaps&) = delete;
  TWindowMaps& operator=(const TWindowMaps&) = delete;

  // Reads the maps that come within the time (fewer when the wait is cut short by one).
  void Read(std::chrono::milliseconds wait);
  // Every map read so far, in order.
  const std::vector<TMapped>& Mapped() const { return mapped_; }

 private:
  struct TState;
  std::unique_ptr<TState> state_;
  std::vector<TMapped> mapped_;
};

// Pings a window as a window manager does (_NET_WM_PING) and times the answer: a window
// answers only while its GUI loop runs, so the longest answer is the longest time the
// program could not react. Throws std::runtime_error when the display cannot be opened.
class TWindowPinger {
 public:
  explicit TWindowPinger(unsigned long windowId);
  ~TWindowPinger();
  TWindowPinger(const TWindowPinger&) = delete;
  TWindowPinger& operator=(const TWindowPinger&) = delete;
  // The time to the answer, or nothing when none came within the timeout.
  std::optional<std::chrono::microseconds> Ping(std::chrono::milliseconds timeout);

 private:
  struct TState;
  std::unique_ptr<TState> state_;
};
