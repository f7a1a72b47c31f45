/*
 * Lists the titles of another process's windows over an X connection of its own. The constructor
 * opens the connection and installs an error handler; Viewable then walks the root's direct
 * children and uses WindowPid to match each to the process. The handler has to be in place first,
 * since Xlib's default one ends the program when a listed window has vanished.
 */
#include "ProgramWindows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <stdexcept>

namespace {

// A window can go away between listing it and asking about it; that is no error here.
int IgnoreXErrors(Display* /*display*/, XErrorEvent* /*error*/) { return 0; }

// Gives -1, which matches no real process id, when the property is missing or is not exactly one
// 32-bit CARDINAL.
long WindowPid(Display* display, Window window, Atom pidAtom) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  long pid = -1;
  if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                         &remaining, &data) == Success &&
      data != nullptr && format == 32 && items == 1) {
    pid = *reinterpret_cast<const long*>(data);
  }
  if (data != nullptr) XFree(data);
  return pid;
}

}  // namespace

struct TProgramWindows::TDisplay {
  Display* display;
};

TProgramWindows::TProgramWindows() : display_(new TDisplay{XOpenDisplay(nullptr)}) {
  if (display_->display == nullptr) throw std::runtime_error("cannot open the X display");
  // The handler is process-wide and stays installed after this object is gone.
  XSetErrorHandler(IgnoreXErrors);
}

TProgramWindows::~TProgramWindows() { XCloseDisplay(display_->display); }

std::vector<std::string> TProgramWindows::Viewable(pid_t pid) {
  Display* display = display_->display;
  const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
  Window root = None;
  Window parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  std::vector<std::string> titles;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) {
    return titles;
  }
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    // The status is tested first because a failed call leaves attributes unset.
    if (XGetWindowAttributes(display, children[i], &attributes) == 0 ||
        attributes.map_state != IsViewable || WindowPid(display, children[i], pidAtom) != pid) {
      continue;
    }
    char* name = nullptr;
    XFetchName(display, children[i], &name);
    // A window without a name still counts, as an empty title.
    titles.emplace_back(name != nullptr ? name : "");
    if (name != nullptr) XFree(name);
  }
  if (children != nullptr) XFree(children);
  return titles;
}
