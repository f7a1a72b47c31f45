// Prints what a screen reader gets from Kestrola's three windows: for every object of each
// window's accessibility tree (GAIL, loaded here as a desktop with accessibility on loads
// it), its depth, role and name, one line each: "<window>: <indent><role> '<name>'". Not a
// test; for the notes on accessibility. Needs a display.
#include <atk/atk.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <memory>
#include <string>

#include "catalogue/Functionality.h"
#include "engine/Scheduler.h"
#include "ui/Application.h"
#include "ui/Unit1.h"
#include "ui/Unit2.h"
#include "ui/Unit4.h"
#include "util/Timers.h"

namespace {

void Print(const char* window, AtkObject* object, int depth) {
  const gchar* name = atk_object_get_name(object);
  std::printf("%s: %s%s '%s'\n", window,
              std::string(2 * static_cast<std::size_t>(depth), ' ').c_str(),
              atk_role_get_name(atk_object_get_role(object)), name != nullptr ? name : "");
  const gint count = atk_object_get_n_accessible_children(object);
  for (gint i = 0; i < count; ++i) {
    AtkObject* child = atk_object_ref_accessible_child(object, i);
    if (child == nullptr) continue;
    Print(window, child, depth + 1);
    g_object_unref(child);
  }
}

}  // namespace

int main(int argc, char** argv) {
  g_setenv("GTK_MODULES", "gail", TRUE);
  if (!gtk_init_check(&argc, &argv)) return 2;
  InstallAppFont();
  Settings = DefaultSettings();
  CreateNotifier();
  TStream stream;
  stream.name = "Evening News";
  stream.link = "https://example.com/news";
  stream.status = "idle";
  stream.time = "00:45:00";
  AppendStream(stream);
  const auto form1 = std::make_unique<TForm1>();
  Form1 = form1.get();
  form1->UpdateList(true);
  const auto form2 = std::make_unique<TForm2>();
  const auto form4 = std::make_unique<TForm4>();
  form4->FillFromSettings(Settings, NowFullTime());
  const struct {
    const char* name;
    TForm* form;
  } forms[] = {{"main", form1.get()}, {"stream", form2.get()}, {"settings", form4.get()}};
  for (const auto& shown : forms) {
    shown.form->Show();
    while (gtk_events_pending()) gtk_main_iteration();
    Print(shown.name, gtk_widget_get_accessible(GTK_WIDGET(shown.form->Window())), 0);
    shown.form->Hide();
  }
  Form1 = nullptr;
  return 0;
}
