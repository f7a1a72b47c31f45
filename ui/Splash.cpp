#include "ui/Splash.h"

#include <vector>

#include "python_env/PythonSetup.h"
#include "ui/Application.h"
#include "ui/UpdateCheck.h"
#include "util/GuiSeams.h"
#include "util/Processes.h"

namespace {

constexpr int IconSize = 64;
constexpr int BarWidth = 260;

// The embedded icon at 64 pixels, or the largest one scaled to that size.
GtkWidget* NewIconImage() {
  const std::vector<TGObjectPtr<GdkPixbuf>> images = AppIconImages();
  if (images.empty()) return gtk_image_new();
  for (const auto& image : images) {
    if (gdk_pixbuf_get_width(image.get()) == IconSize) {
      return gtk_image_new_from_pixbuf(image.get());
    }
  }
  const TGObjectPtr<GdkPixbuf> scaled(
      gdk_pixbuf_scale_simple(images.back().get(), IconSize, IconSize, GDK_INTERP_BILINEAR));
  return gtk_image_new_from_pixbuf(scaled.get());
}

GtkWidget* NewLeftLabel() {
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_misc_set_alignment(GTK_MISC(label), 0.0F, 0.5F);
  return label;
}

}  // namespace

TStartupSplash::TStartupSplash()
    : window_(gtk_window_new(GTK_WINDOW_TOPLEVEL)),
      showAt_(std::chrono::steady_clock::now() + ShowDelay) {
  GtkWindow* window = Window();
  gtk_window_set_title(window, SplashTitle);
  gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_SPLASHSCREEN);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(window, FALSE);
  gtk_window_set_deletable(window, FALSE);
  // The bootstrap cannot be interrupted halfway, so the window cannot be closed either.
  g_signal_connect(window, "delete-event", G_CALLBACK(gtk_true), nullptr);

  GtkWidget* frame = gtk_frame_new(nullptr);
  gtk_frame_set_shadow_type(GTK_FRAME(frame), GTK_SHADOW_OUT);
  gtk_container_add(GTK_CONTAINER(window), frame);
  GtkWidget* row = gtk_hbox_new(FALSE, Scaled(14));
  gtk_container_set_border_width(GTK_CONTAINER(row), Scaled(14));
  gtk_container_add(GTK_CONTAINER(frame), row);
  gtk_box_pack_start(GTK_BOX(row), NewIconImage(), FALSE, FALSE, 0);

  GtkWidget* column = gtk_vbox_new(FALSE, Scaled(6));
  gtk_box_pack_start(GTK_BOX(row), column, TRUE, TRUE, 0);
  GtkWidget* name = NewLeftLabel();
  const std::string heading = std::string("<b>Kestrola ") + KestrolaVersion + "</b>";
  gtk_label_set_markup(GTK_LABEL(name), heading.c_str());
  gtk_box_pack_start(GTK_BOX(column), name, FALSE, FALSE, 0);
  label_ = NewLeftLabel();
  gtk_box_pack_start(GTK_BOX(column), label_, FALSE, FALSE, 0);
  bar_ = gtk_progress_bar_new();
  gtk_progress_bar_set_pulse_step(Bar(), 0.05);
  gtk_widget_set_size_request(bar_, Scaled(BarWidth), -1);
  gtk_box_pack_start(GTK_BOX(column), bar_, FALSE, FALSE, 0);
  gtk_widget_show_all(frame);

  SetBootstrapProgress([this](const std::string& step) { ShowStep(step); });
  SetProcessWaitHook([this] { Pulse(); });
  SetMessageBox([this](const std::string& text) {
    Dismiss();
    GtkMessageBox(MessageCaption, text);
  });
}

TStartupSplash::~TStartupSplash() {
  SetProcessWaitHook(nullptr);
  SetBootstrapProgress(nullptr);
  InstallGtkMessageBox();
  gtk_widget_hide(window_.get());
  gdk_flush();  // gone from the screen before whatever window comes next
}

void TStartupSplash::RunUpdateCheck(const std::string& site) {
  ShowStep(CheckingForUpdatesText);
  CheckForUpdate(site, [this] { Pulse(); });
}

std::string TStartupSplash::StepText() const { return gtk_label_get_text(GTK_LABEL(label_)); }

void TStartupSplash::ShowStep(const std::string& text) {
  gtk_label_set_text(GTK_LABEL(label_), text.c_str());
  if (gtk_widget_get_visible(window_.get())) ProcessPendingEvents();
}

void TStartupSplash::Pulse() {
  if (dismissed_) return;
  if (!gtk_widget_get_visible(window_.get())) {
    if (std::chrono::steady_clock::now() < showAt_) return;
    gtk_widget_show(window_.get());
  }
  gtk_progress_bar_pulse(Bar());
  ProcessPendingEvents();
}

void TStartupSplash::Dismiss() {
  dismissed_ = true;
  gtk_widget_hide(window_.get());
  gdk_flush();
}
