// The start-up version check against the product's web site, and opening its pages.
#pragma once

#include <optional>
#include <string>

#include "util/Http.h"

#include "KestrolaVersion.h"

// What the start-up window says while the check waits for the site.
inline constexpr const char* CheckingForUpdatesText = "Checking for updates\u2026";

// Base address of the product's web site, set at build time; no trailing "/".
extern const char* const WebSite;

std::string UpdateMessage(const std::string& latest);

// The start-up version check's request for site + "/realversion.html", asked ahead so that
// the helper's start and its TLS set-up run while the program does other work (the program
// asks WebSite; tests point it at a local server). A check never made ends its helper.
struct TUpdateCheck {
  explicit TUpdateCheck(const std::string& site);
  std::optional<THttpRequest> request;  // none when the helper could not start
};
// Takes the answer (once) on the calling thread, so the thread's process wait hook runs
// meanwhile (the start-up window keeps itself drawn so) and its cancel check can end the
// wait; a body other than the version is announced in a message box. A failed fetch shows
// nothing.
void CheckForUpdate(TUpdateCheck& asked);

// Opens the address in the desktop's browser without a shell; failures are silent.
void OpenUrl(const std::string& url);
// WebSite followed by the path.
void OpenWebPage(const std::string& path);
