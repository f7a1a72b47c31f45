/*
 * Fills in one core X button event, sends it twice, as press and then as release, and waits until
 * the server has processed both.
 */
#include "XClick.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <initializer_list>

bool SendClick(GdkWindow* window, int x, int y) {
  Display* display = GDK_WINDOW_XDISPLAY(window);
  XButtonEvent event{};
  event.display = display;
  event.window = GDK_WINDOW_XID(window);
  event.root = GDK_WINDOW_XID(gdk_get_default_root_window());
  event.subwindow = None;
  event.time = CurrentTime;
  event.x = x;
  event.y = y;
  Window child = None;
  XTranslateCoordinates(display, event.window, event.root, x, y, &event.x_root, &event.y_root,
                        &child);
  event.same_screen = True;
  event.button = Button1;
  bool sent = true;
  for (const int type : {ButtonPress, ButtonRelease}) {
    event.type = type;
    // The state tells which buttons were down just before the event, so the release carries button
    // 1.
    event.state = type == ButtonPress ? 0 : Button1Mask;
    const long mask = type == ButtonPress ? ButtonPressMask : ButtonReleaseMask;
    // The send stands left of && so the release goes out even after a failed press.
    sent = XSendEvent(display, event.window, True, mask, reinterpret_cast<XEvent*>(&event)) != 0 &&
           sent;
  }
  XSync(display, False);
  return sent;
}
