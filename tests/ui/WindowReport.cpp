// Shows Kestrola's three windows one after another, then a message box while no window is
// open (as "already running" is shown), on the display of DISPLAY, and prints where each lay
// on the screen, one line each: "window <name> <x> <y> <width> <height>"; and, while its
// window is shown, how large GTK makes each kind of small control: "control <name> <pixels>".
// For ScreenPlacementTest, which runs it on X screens of its own.
#include <gtk/gtk.h>

#include <cstdio>
#include <functional>
#include <memory>

#include "catalogue/Functionality.h"
#include "engine/Scheduler.h"
#include "ui/Application.h"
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
  std::printf("window %s %d %d %d %d\n", name, x, y, width, height);
}

// The size GTK draws a check or radio button's indicator at.
int IndicatorSize(GtkWidget* button) {
  gint size = 0;
  gtk_widget_style_get(button, "indicator-size", &size, nullptr);
  return size;
}

// The width of a check-list's tick, from the size its renderer asks for.
int ListTickSize(const TCheckListBox& list) {
  gint width = 0;
  gtk_cell_renderer_get_size(list.toggleRenderer, GTK_WIDGET(list.view), nullptr, nullptr, nullptr,
                             &width, nullptr);
  guint xpad = 0;
  g_object_get(list.toggleRenderer, "xpad", &xpad, nullptr);
  return width - 2 * static_cast<int>(xpad);
}

// The width of a spin button's arrows: the panel they are drawn in, less its frame.
int SpinArrowWidth(const TSpinEdit& spin) {
  gint width = 0;
  gdk_drawable_get_size(GTK_SPIN_BUTTON(spin.widget)->panel, &width, nullptr);
  return width - 2 * gtk_widget_get_style(spin.widget)->xthickness;
}

void ReportControl(const char* name, int pixels) { std::printf("control %s %d\n", name, pixels); }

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
  InstallAppFont();  // the program's own font, as the program starts with
  Settings = DefaultSettings();
  CreateNotifier();
  const auto form1 = std::make_unique<TForm1>();
  const auto form2 = std::make_unique<TForm2>();
  const auto form4 = std::make_unique<TForm4>();
  const struct {
    const char* name;
    TForm* form;
    std::function<void()> controls;
  } forms[] = {{"main", form1.get(),
                [&] {
                  ReportControl("list-tick", ListTickSize(form1->CheckListBox1));
                  ReportControl("tick-box", IndicatorSize(form1->CheckBox1.widget));
                }},
               {"stream", form2.get(),
                [&] {
                  ReportControl("dialog-tick-box", IndicatorSize(form2->CheckBox1.widget));
                  ReportControl("radio", IndicatorSize(form2->RadioButton1.widget));
                  ReportControl("spin-arrows", SpinArrowWidth(form2->SpinEdit1));
                }},
               {"settings", form4.get(), [&] {
                  ReportControl("settings-radio", IndicatorSize(form4->RadioButton1.widget));
                  ReportControl("settings-spin-arrows", SpinArrowWidth(form4->SpinEdit1));
                }}};
  for (const auto& shown : forms) {
    shown.form->Show();
    Report(shown.name, GTK_WIDGET(shown.form->Window()));
    shown.controls();
    shown.form->Hide();
  }
  g_timeout_add(20, ReportMessageBox, nullptr);
  GtkMessageBox("Kestrola", "Kestrola is already running in this folder.");
  return 0;
}
