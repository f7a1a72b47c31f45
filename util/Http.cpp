#include "util/Http.h"

#include <unistd.h>

#include <sys/wait.h>
#include <algorithm>
#include <cctype>
#include <string>

#include "util/Processes.h"

namespace {

// The request runs in a helper process, so that the TLS and HTTP libraries are mapped only
// while it runs, never for the lifetime of the program.
constexpr const char* kFetchHelper = "kestrola-fetch";
// Beyond the request's own bound: starting the helper and loading its libraries.
constexpr long kHelperStartMs = 5000;
// Room above the body's cap for the helper's reason of a failure.
constexpr std::size_t kReasonBytes = 64 * 1024;

bool HasWebScheme(const std::string& url) {
  const std::size_t end = url.find("://");
  if (end == std::string::npos) return false;
  std::string scheme = url.substr(0, end);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme == "http" || scheme == "https";
}

// The helper beside the running executable (build tree, tests), or where the install puts
// it relative to the program's bin directory (from the build's install directories).
std::string FetchHelperPath() {
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0)
    throw HttpError("cannot locate the running program to find " + std::string(kFetchHelper));
  const std::string exe(self, static_cast<std::size_t>(length));
  const std::string dir = exe.substr(0, exe.rfind('/') + 1);
  for (const std::string& candidate :
       {dir + kFetchHelper, dir + KESTROLA_HELPER_FROM_BIN + kFetchHelper}) {
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw HttpError(std::string("cannot find ") + kFetchHelper + " beside " + exe);
}

}  // namespace

THttpRequest::THttpRequest(const std::string& url, const THttpOptions& options) : url_(url) {
  if (!HasWebScheme(url)) throw HttpError("not an http or https URL: " + url);
  StrArray arguments = {url, std::to_string(options.connectTimeoutMs),
                        std::to_string(options.totalTimeoutMs),
                        std::to_string(options.maxBodyBytes)};
  try {
    run_.emplace(FetchHelperPath(), arguments, std::max(options.maxBodyBytes, kReasonBytes),
                 static_cast<int>(options.totalTimeoutMs + kHelperStartMs));
  } catch (const ProcessError& error) {
    startError_ = error.what();
  }
}

std::string HttpGetText(THttpRequest& request) {
  const std::string& url = request.url_;
  if (!request.run_) throw HttpError("GET " + url + " failed: " + request.startError_);
  TBoundedCapture fetched;
  try {
    fetched = request.run_->Collect();
  } catch (const ProcessError& error) {
    throw HttpError("GET " + url + " failed: " + error.what());
  }
  if (fetched.timedOut) throw HttpError("GET " + url + " failed: timed out");
  const int status = fetched.status;
  if (!fetched.overLimit && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return std::move(fetched.output);
  }
  if (!fetched.overLimit && WIFEXITED(status) && WEXITSTATUS(status) == 1) {
    throw HttpError(fetched.output);
  }
  throw HttpError("GET " + url + " failed: " + kFetchHelper + " ended with wait status " +
                  std::to_string(status));
}
