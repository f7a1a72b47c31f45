// A click sent through the X server to one window, at a point of that window, without
// moving the pointer: other tests' windows on a shared display see nothing of it.
#pragma once

#include <gdk/gdk.h>

// Sends a press and a release of the first button; false when the server refused them.
bool SendClick(GdkWindow* window, int x, int y);
