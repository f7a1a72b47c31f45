#include "ui/UpdateCheck.h"

#include <gtk/gtk.h>

#include <optional>

#include "util/GuiSeams.h"
#include "util/Http.h"

const char* const WebSite = KESTROLA_WEBSITE;

std::string UpdateMessage(const std::string& latest) {
  return std::string("Kestrola has been updated! Your version is: ") + KestrolaVersion +
         ", the latest version is: " + latest + " please check it out on the website.";
}

void CheckForUpdate() { CheckForUpdate(WebSite); }

namespace {

// The version page's body; nothing when it cannot be had (no network, no answer, not 200),
// nor when the wait for it was cancelled.
std::optional<std::string> FetchVersion(const std::string& site) {
  try {
    return HttpGetText(site + "/realversion.html");
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

void CheckForUpdate(const std::string& site) {
  const std::optional<std::string> latest = FetchVersion(site);
  // A failed fetch does not bother the user at start-up.
  if (latest && *latest != KestrolaVersion) ShowMessage(UpdateMessage(*latest));
}

void OpenUrl(const std::string& url) {
  GError* error = nullptr;
  if (gtk_show_uri(gdk_screen_get_default(), url.c_str(), GDK_CURRENT_TIME, &error)) return;
  g_clear_error(&error);
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib double-forks and reaps the intermediate child
  // itself: no zombie, and no SIGCHLD handler that could steal our recorders' exits.
  std::string program = "xdg-open";
  std::string address = url;
  gchar* argv[] = {program.data(), address.data(), nullptr};
  g_spawn_async(
      nullptr, argv, nullptr,
      GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
      nullptr, nullptr, nullptr, &error);
  g_clear_error(&error);
}

void OpenWebPage(const std::string& path) { OpenUrl(WebSite + path); }
