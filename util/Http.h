// One HTTP(S) GET, as text.
// Errors: every failure (no helper, no answer, a status other than 200, a cancelled wait)
// is an HttpError carrying the reason.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

#include "util/Processes.h"

class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct THttpOptions {
  long connectTimeoutMs = 3000;
  long totalTimeoutMs = 10000;          // bounds the whole request
  std::size_t maxBodyBytes = 1u << 20;  // a longer body is an error
};

// One HTTP/1.1 GET of an http or https URL, asked at construction: the kestrola-fetch helper
// (beside the running executable, or in the installed libexec directory) starts and works
// meanwhile, so this process never loads the TLS libraries. A URL that is not http or https
// throws HttpError at once. Redirects are not followed; no headers of ours. TLS verifies the
// chain and the host name against the system's trusted certificates (or those that OpenSSL's
// SSL_CERT_FILE and SSL_CERT_DIR name). A request never answered is ended with the object.
class THttpRequest {
 public:
  explicit THttpRequest(const std::string& url, const THttpOptions& options = {});

 private:
  friend std::string HttpGetText(THttpRequest& request);
  std::string url_;
  std::optional<TBoundedCaptureRun> run_;
  std::string startError_;  // why no helper runs
};

// The request's answer (once), waited for on the calling thread with its process wait hook
// and cancel check: the body unchanged for status 200; HttpError for anything else.
std::string HttpGetText(THttpRequest& request);
