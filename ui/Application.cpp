#include "ui/Application.h"

#include <fontconfig/fontconfig.h>

#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>
#include <utility>

#include "ui/IconData.h"
#include "util/GuiSeams.h"

#if defined(__SANITIZE_THREAD__)
#define KESTROLA_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KESTROLA_TSAN 1
#endif
#endif
#ifdef KESTROLA_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace {

// g_idle_add hands a call to the GUI thread under GLib's own futex-based lock, which
// ThreadSanitizer cannot see: without these two it takes everything the queuing thread
// wrote before the hand-over for a race with the call. Both compile to nothing otherwise.
void ReleaseToGuiThread([[maybe_unused]] void* handle) {
#ifdef KESTROLA_TSAN
  __tsan_release(handle);
#endif
}

void AcquireOnGuiThread([[maybe_unused]] void* handle) {
#ifdef KESTROLA_TSAN
  __tsan_acquire(handle);
#endif
}

struct TQueuedCall {
  std::shared_ptr<TGuiQueue::TState> state;
  std::function<void()> call;
};

gboolean RunQueuedCall(gpointer data) {
  AcquireOnGuiThread(data);
  const std::unique_ptr<TQueuedCall> job(static_cast<TQueuedCall*>(data));
  if (!job->state->open) return G_SOURCE_REMOVE;
  // The call came from another thread; nobody there can be told of a failure.
  try {
    job->call();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Kestrola: %s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "Kestrola: unknown error in a queued call\n");
  }
  return G_SOURCE_REMOVE;
}

TGObjectPtr<GdkPixbuf> DecodePng(const TIconImage& image) {
  const TGObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return nullptr;
  GError* error = nullptr;
  const bool written = gdk_pixbuf_loader_write(loader.get(), image.bytes, image.size, &error) &&
                       gdk_pixbuf_loader_close(loader.get(), &error);
  g_clear_error(&error);
  if (!written) return nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (pixbuf == nullptr) return nullptr;
  g_object_ref(pixbuf);  // the loader's reference goes with the loader
  return TGObjectPtr<GdkPixbuf>(pixbuf);
}

}  // namespace

std::vector<TGObjectPtr<GdkPixbuf>> AppIconImages() {
  std::vector<TGObjectPtr<GdkPixbuf>> images;
  for (std::size_t i = 0; i < KestrolaIconImageCount; ++i) {
    TGObjectPtr<GdkPixbuf> pixbuf = DecodePng(KestrolaIconImages[i]);
    if (pixbuf) images.push_back(std::move(pixbuf));
  }
  return images;
}

void InstallAppIcon() {
  GList* installed = gtk_window_get_default_icon_list();
  g_list_free(installed);
  if (installed != nullptr) return;
  const std::vector<TGObjectPtr<GdkPixbuf>> images = AppIconImages();
  GList* list = nullptr;
  for (const auto& image : images) list = g_list_append(list, image.get());
  gtk_window_set_default_icon_list(list);  // takes its own references
  // The default reaches only windows realized from now on; those already on screen (the
  // main window, when the icon comes after its first paint) take the list as their own.
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    GtkWindow* window = GTK_WINDOW(item->data);
    GList* own = gtk_window_get_icon_list(window);
    g_list_free(own);
    if (own == nullptr && gtk_widget_get_realized(GTK_WIDGET(window))) {
      gtk_window_set_icon_list(window, list);
    }
  }
  g_list_free(windows);
  g_list_free(list);
}

std::string AppFontName(double textScale) {
  if (textScale == 1.0) return AppFont;
  PangoFontDescription* font = pango_font_description_from_string(AppFont);
  pango_font_description_set_size(
      font, static_cast<gint>(std::lround(pango_font_description_get_size(font) * textScale)));
  gchar* name = pango_font_description_to_string(font);
  pango_font_description_free(font);
  std::string result = name;
  g_free(name);
  return result;
}

void InstallAppFont() {
  GtkSettings* settings = gtk_settings_get_default();
  // The desktop's font, as GTK has it from the XSETTINGS manager (or a gtkrc), before ours
  // replaces it.
  gchar* desktop = nullptr;
  g_object_get(settings, "gtk-font-name", &desktop, nullptr);
  const double scale = DesktopTextScale(desktop != nullptr ? desktop : "");
  g_free(desktop);
  SetTextScale(scale);
  gtk_settings_set_string_property(settings, "gtk-font-name", AppFontName(scale).c_str(),
                                   "kestrola");
}

void LoadFontConfiguration() { FcInit(); }

void AppMessageBox(const std::string& text) {
  InstallAppIcon();
  GtkMessageBox(MessageCaption, text);
}

void AppErrorBox(const std::string& text) {
  InstallAppIcon();
  GtkErrorBox(MessageCaption, text);
}

TGuiQueue::TGuiQueue() : state_(std::make_shared<TState>()) {}

TGuiQueue::~TGuiQueue() { state_->open = false; }

TQueueFn TGuiQueue::Poster() const {
  return [state = state_](std::function<void()> call) {
    auto* job = new TQueuedCall{state, std::move(call)};
    ReleaseToGuiThread(job);
    g_idle_add(RunQueuedCall, job);
  };
}

void RunMainLoop(TForm& mainForm) {
  SetMainForm(&mainForm);
  mainForm.OnClose(RequestQuit);
  // Asked to end during start-up: the main window never flashes up.
  if (QuitRequested()) return;
  mainForm.Show();
  gtk_main();
}
