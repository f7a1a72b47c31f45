// The window manager's part of closing a window, kept apart from the rest because Xlib's
// headers define macros (Status, None, Bool) that clash with ordinary C++ names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <memory>
#include <stdexcept>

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

void SendCloseRequest(unsigned long windowId) {
  const TDisplayPtr display = OpenDisplay();
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = windowId;
  event.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] =
      static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  if (XSendEvent(display.get(), windowId, False, NoEventMask, &event) == 0) {
    throw std::runtime_error("XSendEvent could not send WM_DELETE_WINDOW");
  }
  XFlush(display.get());
}
