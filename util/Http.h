// One HTTP(S) GET, as text.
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
  std::string extraCaFile;              // tests only: one more trusted CA (PEM)
};

// HTTP/1.1 GET of an http or https URL; redirects are not followed; no headers of ours.
// TLS verifies the chain and the host name against the system's trusted certificates.
// Returns the body unchanged for status 200; throws HttpError for anything else.
// The request runs in the kestrola-fetch helper (beside the running executable, or in the
// installed libexec directory), so this process never loads the TLS libraries.
std::string HttpGetText(const std::string& url, const THttpOptions& options = {});

// HttpGetText in two halves: the helper starts at construction (a URL that is not http or
// https throws HttpError at once) and works meanwhile; Text (once) waits for it, as
// HttpGetText does, on the calling thread with its process wait hook and cancel check, and
// answers or throws what HttpGetText would. A request never asked is ended with the object.
class THttpRequest {
 public:
  explicit THttpRequest(const std::string& url, const THttpOptions& options = {});
  std::string Text();

 private:
  std::string url_;
  std::optional<TBoundedCaptureRun> run_;
  std::string startError_;  // why no helper runs
};
