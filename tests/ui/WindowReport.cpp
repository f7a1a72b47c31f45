// Shows Kestrola's three windows one after another, then a message box while no window is
// open (as "already running" is shown), on the display of DISPLAY, and prints where each lay
// on the screen, one line each: "<name> <x> <y> <width> <height>". For ScreenPlacementTest,
// which runs it on X screens of its own.
#include <gtk/gtk.h>

#include <cstdio>
#include <memory>

#include "catalogue/Functionality.h"
#include "engine/Scheduler.h"
#include "ui/Unit1.h"
#include "ui/Unit2.h"
#include "ui/Unit4.h"
#include "ui/Widgets.h"

namespace {

bool OnScreen(GtkWidget* window) {
  GtkAllocation allocation;
  gtk_widget_get_allocation(window, &allocation);
  return gtk_widget_get_mapped(window) && allocation.width > 1;
}

void Report(const char* name, GtkWidget* window) {
  for (int i = 0; i < 500 && !OnScreen(window); ++i) {
    ProcessPendingEvents();
    g_usleep(10 * 1000);
  }
  gint x = 0;
  gint y = 0;
  gint width = 0;
  gint height = 0;
  GdkWindow* gdkWindow = gtk_widget_get_window(window);
  gdk_window_get_origin(gdkWindow, &x, &y);
  gdk_drawable_get_size(gdkWindow, &width, &height);
  std::printf("%s %d %d %d %d\n", name, x, y, width, height);
}

// Runs inside the message box's modal loop: reports the box, then answers it.
gboolean ReportMessageBox(gpointer) {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* box = nullptr;
  for (GList* item = windows; item != nullptr; item = item->next) {
    if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
      box = GTK_WIDGET(item->data);
    }
  }
  g_list_free(windows);
  if (box == nullptr) return TRUE;  // not shown yet
  Report("message", box);
  gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) return 2;
  Settings = DefaultSettings();
  CreateNotifier();
  const auto form1 = std::make_unique<TForm1>();
  const auto form2 = std::make_unique<TForm2>();
  const auto form4 = std::make_unique<TForm4>();
  const struct {
    const char* name;
    TForm* form;
  } forms[] = {{"main", form1.get()}, {"stream", form2.get()}, {"settings", form4.get()}};
  for (const auto& shown : forms) {
    shown.form->Show();
    Report(shown.name, GTK_WIDGET(shown.form->Window()));
    shown.form->Hide();
  }
  g_timeout_add(20, ReportMessageBox, nullptr);
  GtkMessageBox("Kestrola", "Kestrola is already running in this folder.");
  return 0;
}
