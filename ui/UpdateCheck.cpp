#include "ui/UpdateCheck.h"

#include <gtk/gtk.h>

#include <optional>

#include "util/GuiSeams.h"

const char* const WebSite = KESTROLA_WEBSITE;

std::string UpdateMessage(const std::string& latest) {
  return std::string("Kestrola has been updated! Your version is: ") + KestrolaVersion +
         ", the latest version is: " + latest + " please check it out on the website.";
}

TUpdateCheck::TUpdateCheck(const std::string& site) {
  // Anything that keeps the helper from starting counts as a failed fetch, told nothing.
  try {
    request.emplace(site + "/realversion.html");
  } catch (...) {
    request.reset();
  }
}

void CheckForUpdate(TUpdateCheck& asked) {
  if (!asked.request) return;
  std::optional<std::string> latest;
  try {
    latest = HttpGetText(*asked.request);
  } catch (...) {
    // No network, no answer, not 200, or the wait was cancelled.
  }
  asked.request.reset();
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
