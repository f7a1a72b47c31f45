// The window manager's part of closing a window, the icon it shows and the maps it sees, kept
// apart from the rest because Xlib's headers define macros (Status, None, Bool) that clash with
// ordinary C++ names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e/DesktopDriver.h"

namespace {

struct TDisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using TDisplayPtr = std::unique_ptr<Display, TDisplayCloser>;

TDisplayPtr OpenDisplay() {
  TDisplayPtr display(XOpenDisplay(nullptr));
  if (!display) throw std::runtime_error("cannot open the X display (DISPLAY)");
  return display;
}

}  // namespace

bool AcceptsCloseRequest(unsigned long windowId) {
  const TDisplayPtr display = OpenDisplay();
  const Atom deleteWindow = XInternAtom(display.get(), "WM_DELETE_WINDOW", False);
  Atom* protocols = nullptr;
  int count = 0;
  bool accepts = false;
  if (XGetWMProtocols(display.get(), windowId, &protocols, &count) != 0) {
    for (int i = 0; i < count; ++i) accepts = accepts || protocols[i] == deleteWindow;
    XFree(protocols);
  }
  return accepts;
}

std::vector<unsigned long> Format32Property(unsigned long windowId, const std::string& property) {
  const TDisplayPtr display = OpenDisplay();
  const Window window = windowId != 0 ? windowId : DefaultRootWindow(display.get());
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> values;
  if (XGetWindowProperty(display.get(), window, XInternAtom(display.get(), property.c_str(), False),
                         0, 1L << 20, False, AnyPropertyType, &type, &format, &count, &after,
                         &data) != Success) {
    return values;
  }
  // Format 32 arrives as longs.
  if (format == 32 && data != nullptr) {
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    values.assign(items, items + count);
  }
  if (data != nullptr) XFree(data);
  return values;
}

std::vector<std::string> AtomNames(const std::vector<unsigned long>& atoms) {
  const TDisplayPtr display = OpenDisplay();
  std::vector<std::string> names;
  for (const unsigned long atom : atoms) {
    char* name = XGetAtomName(display.get(), atom);
    names.emplace_back(name != nullptr ? name : "");
    if (name != nullptr) XFree(name);
  }
  return names;
}

std::vector<int> IconWidths(unsigned long windowId) {
  // Width, height, then width * height pixels, image after image.
  const std::vector<unsigned long> values = Format32Property(windowId, "_NET_WM_ICON");
  std::vector<int> widths;
  for (std::size_t at = 0; at + 2 <= values.size();) {
    const unsigned long width = values[at];
    const unsigned long pixels = width * values[at + 1];
    if (pixels > values.size() - at - 2) break;
    widths.push_back(static_cast<int>(width));
    at += 2 + pixels;
  }
  return widths;
}

namespace {

// A 32-bit client message about the window: sent to the window itself, or to the root window
// for the window manager, which takes messages there through its substructure redirect.
void SendClientMessage(unsigned long windowId, const char* type, long first, long second,
                       bool toManager) {
  const TDisplayPtr display = OpenDisplay();
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = windowId;
  event.xclient.message_type = XInternAtom(display.get(), type, False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = first;
  event.xclient.data.l[1] = second;
  const Window target = toManager ? DefaultRootWindow(display.get()) : windowId;
  const long mask = toManager ? SubstructureRedirectMask | SubstructureNotifyMask : NoEventMask;
  if (XSendEvent(display.get(), target, False, mask, &event) == 0) {
    throw std::runtime_error(std::string("XSendEvent could not send ") + type);
  }
  XFlush(display.get());
}

}  // namespace

void SendCloseRequest(unsigned long windowId) {
  // Atoms are the server's: any connection names WM_DELETE_WINDOW by the same number.
  const long deleteWindow =
      static_cast<long>(XInternAtom(OpenDisplay().get(), "WM_DELETE_WINDOW", False));
  SendClientMessage(windowId, "WM_PROTOCOLS", deleteWindow, CurrentTime, false);
}

void SendNetCloseWindow(unsigned long windowId) {
  // Source 2: from a pager or window list, as a person asks.
  SendClientMessage(windowId, "_NET_CLOSE_WINDOW", CurrentTime, 2, true);
}

// The window manager's ping: the client answers by sending the message on to the root
// window, which only a running GUI loop does.
struct TWindowPinger::TState {
  TDisplayPtr display;
  Atom protocols = 0;
  Atom ping = 0;
  unsigned long window = 0;
  long serial = 0;
};

TWindowPinger::TWindowPinger(unsigned long windowId) : state_(std::make_unique<TState>()) {
  state_->display = OpenDisplay();
  Display* display = state_->display.get();
  state_->protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  state_->ping = XInternAtom(display, "_NET_WM_PING", False);
  state_->window = windowId;
  // The answers go to the root with the substructure masks; notify is enough to see them
  // (redirect would take the window manager's place).
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, False);
}

TWindowPinger::~TWindowPinger() = default;

std::optional<std::chrono::microseconds> TWindowPinger::Ping(std::chrono::milliseconds timeout) {
  Display* display = state_->display.get();
  const long serial = ++state_->serial;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = state_->window;
  event.xclient.message_type = state_->protocols;
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(state_->ping);
  event.xclient.data.l[1] = serial;  // the "timestamp" comes back unchanged
  event.xclient.data.l[2] = static_cast<long>(state_->window);
  const auto sent = std::chrono::steady_clock::now();
  XSendEvent(display, state_->window, False, NoEventMask, &event);
  XFlush(display);
  const auto deadline = sent + timeout;
  for (;;) {
    while (XPending(display) > 0) {
      XEvent answer{};
      XNextEvent(display, &answer);
      if (answer.type == ClientMessage && answer.xclient.message_type == state_->protocols &&
          answer.xclient.data.l[0] == static_cast<long>(state_->ping) &&
          answer.xclient.data.l[1] == serial) {
        return std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - sent);
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd entry{ConnectionNumber(display), POLLIN, 0};
    ::poll(&entry, 1, static_cast<int>(left.count()));
  }
}

namespace {

// A window read just after its map may be gone already; its reading then fails, and the
// default handler would end the test.
int IgnoreXError(Display* /*display*/, XErrorEvent* /*error*/) { return 0; }

// The property's bytes (8-bit) or first value (32-bit); empty when it is missing.
std::string PropertyText(Display* display, Window window, const char* name, Atom type) {
  Atom actualType = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1L << 16, False,
                         type, &actualType, &format, &count, &after, &data) != Success) {
    return {};
  }
  std::string text;
  if (data != nullptr && format == 8) text.assign(reinterpret_cast<const char*>(data), count);
  if (data != nullptr && format == 32 && count > 0) {
    text = std::to_string(*reinterpret_cast<const unsigned long*>(data));
  }
  if (data != nullptr) XFree(data);
  return text;
}

}  // namespace

struct TWindowMaps::TState {
  TDisplayPtr display;
  XErrorHandler previousHandler = nullptr;
};

TWindowMaps::TWindowMaps() : state_(std::make_unique<TState>()) {
  state_->display = OpenDisplay();
  state_->previousHandler = XSetErrorHandler(IgnoreXError);
  Display* display = state_->display.get();
  // Without a window manager every top-level window is a child of the root.
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, False);
}

TWindowMaps::~TWindowMaps() { XSetErrorHandler(state_->previousHandler); }

void TWindowMaps::Read(std::chrono::milliseconds wait) {
  Display* display = state_->display.get();
  if (XPending(display) == 0) {
    pollfd entry{ConnectionNumber(display), POLLIN, 0};
    ::poll(&entry, 1, static_cast<int>(wait.count()));
  }
  while (XPending(display) > 0) {
    XEvent event{};
    XNextEvent(display, &event);
    if (event.type != MapNotify) continue;
    const Window window = event.xmap.window;
    TMapped mapped;
    mapped.title =
        PropertyText(display, window, "_NET_WM_NAME", XInternAtom(display, "UTF8_STRING", False));
    if (mapped.title.empty()) mapped.title = PropertyText(display, window, "WM_NAME", XA_STRING);
    const std::string pid = PropertyText(display, window, "_NET_WM_PID", XA_CARDINAL);
    mapped.pid = pid.empty() ? 0 : static_cast<pid_t>(std::stol(pid));
    mapped_.push_back(mapped);
  }
}
