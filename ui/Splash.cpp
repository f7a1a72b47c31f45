#include "ui/Splash.h"

#include "python_env/PythonSetup.h"
#include "ui/Application.h"
#include "ui/UpdateCheck.h"
#include "util/GuiSeams.h"
#include "util/Processes.h"

namespace {

constexpr int IconSize = 64;
constexpr int BarWidth = 260;

// The program's icon at 64 pixels, or the largest one scaled to that size, from the images
// installed for every window (installed here when the main window has not come yet).
void ShowAppIconIn(GtkWidget* image) {
  InstallAppIcon();
  GList* installed = gtk_window_get_default_icon_list();
  GdkPixbuf* chosen = nullptr;
  for (GList* item = installed; item != nullptr; item = item->next) {
    chosen = static_cast<GdkPixbuf*>(item->data);  // the last is the largest
    if (gdk_pixbuf_get_width(chosen) == IconSize) break;
  }
  g_list_free(installed);  // the images stay: the default list holds them
  if (chosen == nullptr) return;
  if (gdk_pixbuf_get_width(chosen) == IconSize) {
    gtk_image_set_from_pixbuf(GTK_IMAGE(image), chosen);
    return;
  }
  const TGObjectPtr<GdkPixbuf> scaled(
      gdk_pixbuf_scale_simple(chosen, IconSize, IconSize, GDK_INTERP_BILINEAR));
  gtk_image_set_from_pixbuf(GTK_IMAGE(image), scaled.get());
}

gboolean CloseRequested(GtkWidget* /*window*/, GdkEvent* /*event*/, gpointer /*data*/) {
  RequestQuit();
  return TRUE;
}

GtkWidget* NewLeftLabel() {
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_misc_set_alignment(GTK_MISC(label), 0.0F, 0.5F);
  return label;
}

// The look shared by the start-up and the finishing window: icon, name and version, a line
// of text and a pulsing bar, centred, with a close button that asks the program to end.
void BuildStatusWindow(GtkWindow* window, const char* title, GtkWidget*& icon, GtkWidget*& label,
                       GtkWidget*& bar) {
  gtk_window_set_title(window, title);
  // A dialog, not a splash screen: window managers frame it with a close button and list it,
  // so that a user without a terminal can close it (a splash screen gets neither).
  gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(window, FALSE);
  // Closing it asks the program to end, as a quit signal does; the window itself stays
  // until its owner lets it go.
  g_signal_connect(window, "delete-event", G_CALLBACK(CloseRequested), nullptr);

  GtkWidget* frame = gtk_frame_new(nullptr);
  gtk_frame_set_shadow_type(GTK_FRAME(frame), GTK_SHADOW_OUT);
  gtk_container_add(GTK_CONTAINER(window), frame);
  GtkWidget* row = gtk_hbox_new(FALSE, Scaled(14));
  gtk_container_set_border_width(GTK_CONTAINER(row), Scaled(14));
  gtk_container_add(GTK_CONTAINER(frame), row);
  icon = gtk_image_new();  // filled when the window is about to be shown
  gtk_box_pack_start(GTK_BOX(row), icon, FALSE, FALSE, 0);

  GtkWidget* column = gtk_vbox_new(FALSE, Scaled(6));
  gtk_box_pack_start(GTK_BOX(row), column, TRUE, TRUE, 0);
  GtkWidget* name = NewLeftLabel();
  const std::string heading = std::string("<b>Kestrola ") + KestrolaVersion + "</b>";
  gtk_label_set_markup(GTK_LABEL(name), heading.c_str());
  gtk_box_pack_start(GTK_BOX(column), name, FALSE, FALSE, 0);
  label = NewLeftLabel();
  gtk_box_pack_start(GTK_BOX(column), label, FALSE, FALSE, 0);
  bar = gtk_progress_bar_new();
  gtk_progress_bar_set_pulse_step(GTK_PROGRESS_BAR(bar), 0.05);
  gtk_widget_set_size_request(bar, Scaled(BarWidth), -1);
  gtk_box_pack_start(GTK_BOX(column), bar, FALSE, FALSE, 0);
  gtk_widget_show_all(frame);
}

gboolean WakeUp(gpointer /*data*/) { return G_SOURCE_CONTINUE; }

}  // namespace

TStartupSplash::TStartupSplash() : showAt_(std::chrono::steady_clock::now() + ShowDelay) {}

TStartupSplash::~TStartupSplash() {
  if (window_) {
    gtk_widget_hide(window_->get());
    gdk_flush();  // gone from the screen before whatever window comes next
  }
}

GtkWindow* TStartupSplash::Window() const {
  // Made when first needed: a quick start never shows it, and making it would delay the
  // main window by a few milliseconds.
  if (!window_) {
    window_.emplace(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    BuildStatusWindow(GTK_WINDOW(window_->get()), SplashTitle, icon_, label_, bar_);
    gtk_label_set_text(GTK_LABEL(label_), step_.c_str());
  }
  return GTK_WINDOW(window_->get());
}

GtkProgressBar* TStartupSplash::Bar() const {
  Window();
  return GTK_PROGRESS_BAR(bar_);
}

void TStartupSplash::RunUpdateCheck(TUpdateCheck& check) {
  ShowStep(CheckingForUpdatesText);
  CheckForUpdate(check);
}

bool TStartupSplash::Shown() const { return window_ && gtk_widget_get_visible(window_->get()); }

void TStartupSplash::ShowStep(const std::string& text) {
  step_ = text;
  if (!window_) return;
  gtk_label_set_text(GTK_LABEL(label_), text.c_str());
  if (Shown()) ProcessPendingEvents();
}

void TStartupSplash::Pulse() {
  // The events run even while the window is not (or no longer) shown: quit signals arrive
  // through them.
  if (!dismissed_ && (Shown() || std::chrono::steady_clock::now() >= showAt_)) {
    if (!Shown()) {
      GtkWindow* const window = Window();
      ShowAppIconIn(icon_);
      gtk_widget_show(GTK_WIDGET(window));
    }
    gtk_progress_bar_pulse(Bar());
  }
  ProcessPendingEvents();
}

void TStartupSplash::Dismiss() {
  dismissed_ = true;
  if (!window_) return;
  gtk_widget_hide(window_->get());
  gdk_flush();
}

std::string FinishingText(int unfinished) {
  return "Finishing " + std::to_string(unfinished) +
         (unfinished == 1 ? " recording\u2026" : " recordings\u2026");
}

bool RunFinishingWindow(const std::function<int()>& unfinished) {
  int left = unfinished();
  if (left <= 0) return true;
  TOwnedWidget owned(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkWindow* window = GTK_WINDOW(owned.get());
  GtkWidget* icon = nullptr;
  GtkWidget* label = nullptr;
  GtkWidget* bar = nullptr;
  BuildStatusWindow(window, FinishingText(left).c_str(), icon, label, bar);
  ShowAppIconIn(icon);
  // Whatever ended the main window is spent; from here a quit request cuts the wait short.
  ResetQuitRequest();
  // The conversions end on threads of their own; a short tick looks at the count and pulses.
  const guint tick = g_timeout_add(100, WakeUp, nullptr);
  int shown = -1;
  while (left > 0 && !QuitRequested()) {
    if (left != shown) {
      shown = left;
      const std::string text = FinishingText(left);
      gtk_label_set_text(GTK_LABEL(label), text.c_str());
      // The title says it too, so that a window list or a test can read it.
      gtk_window_set_title(window, text.c_str());
      gtk_widget_show(owned.get());
    }
    gtk_progress_bar_pulse(GTK_PROGRESS_BAR(bar));
    gtk_main_iteration_do(TRUE);
    left = unfinished();
  }
  g_source_remove(tick);
  gtk_widget_hide(owned.get());
  gdk_flush();
  return left <= 0;
}
