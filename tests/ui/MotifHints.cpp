/*
 * Reads one X property of a GTK window straight through Xlib and returns its words, or an empty
 * vector when there is nothing usable.
 */
#include "MotifHints.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

// Xlib hands format-32 items over as longs and says how many there are.
std::vector<long> MotifHints(GtkWindow* window) {
  GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window));
  Display* display = GDK_WINDOW_XDISPLAY(gdkWindow);
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  std::vector<long> words;
  const Atom hints = XInternAtom(display, "_MOTIF_WM_HINTS", False);
  // The length 5 counts 32-bit units. A missing property also gives Success, but with format 0, so
  // the format check keeps the result empty.
  if (XGetWindowProperty(display, GDK_WINDOW_XID(gdkWindow), hints, 0, 5, False, AnyPropertyType,
                         &type, &format, &items, &remaining, &data) == Success &&
      data != nullptr && format == 32) {
    const auto* values = reinterpret_cast<const long*>(data);
    words.assign(values, values + items);
  }
  if (data != nullptr) XFree(data);
  return words;
}
