#include "ui/UpdateCheck.h"

#include <gtk/gtk.h>

#include "util/GuiSeams.h"
#include "util/Http.h"

const char* const WebSite = KESTROLA_WEBSITE;

std::string UpdateMessage(const std::string& latest) {
  return std::string("Kestrola has been updated! Your version is: ") + KestrolaVersion +
         ", the latest version is: " + latest + " please check it out on the website.";
}

void CheckForUpdate() { CheckForUpdate(WebSite); }

void CheckForUpdate(const std::string& site) {
  std::string latest;
  try {
    latest = HttpGetText(site + "/realversion.html");
  } catch (...) {
    return;  // no network, no answer, or not 200: the user is not bothered at start-up
  }
  if (latest != KestrolaVersion) ShowMessage(UpdateMessage(latest));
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
  g_spawn_async(nullptr, argv, nullptr,
                GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                            G_SPAWN_STDERR_TO_DEV_NULL),
                nullptr, nullptr, nullptr, &error);
  g_clear_error(&error);
}

void OpenWebPage(const std::string& path) { OpenUrl(WebSite + path); }
