// Reads a window's _MOTIF_WM_HINTS; kept apart because Xlib's macros clash with gtest.
#pragma once

#include <gtk/gtk.h>

#include <vector>

// The words flags, functions, decorations (fewer when the property is shorter or missing).
std::vector<long> MotifHints(GtkWindow* window);
