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
// Fetches WebSite + "/realversion.html"; a body other than the version is announced in a
// message box. A failed fetch shows nothing.
void CheckForUpdate();
// The same against another site (tests point it at a local server). The helper process is
// read on the calling thread, so the thread's process wait hook runs meanwhile (the start-up
// window keeps itself drawn so) and its cancel check can end the wait.
void CheckForUpdate(const std::string& site);

// The check in two halves, so that the helper's start and its TLS set-up run while the
// program does other work: the request starts at construction, Finish (once) takes the
// answer on the calling thread (its process wait hook runs meanwhile, and its cancel check
// can end the wait) and announces a newer version. A check never finished ends its helper.
class TUpdateCheck {
 public:
  explicit TUpdateCheck(const std::string& site);
  ~TUpdateCheck();
  TUpdateCheck(const TUpdateCheck&) = delete;
  TUpdateCheck& operator=(const TUpdateCheck&) = delete;
  void Finish();

 private:
  std::optional<THttpRequest> request_;
};

// Opens the address in the desktop's browser without a shell; failures are silent.
void OpenUrl(const std::string& url);
// WebSite followed by the path.
void OpenWebPage(const std::string& path);
