// The helper that makes the program's HTTP(S) requests (see util/Http.h): a short-lived
// process, so that the TLS and HTTP libraries are never loaded into the long-running program.
#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "util/Descriptors.h"
#include "util/Http.h"

namespace {

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

void InitCurlOnce() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) {
    throw HttpError(std::string("cannot initialise the HTTP client: ") +
                    curl_easy_strerror(result));
  }
}

struct TBody {
  std::string bytes;
  std::size_t limit = 0;
  bool overLimit = false;
};

std::size_t AppendBody(char* data, std::size_t size, std::size_t count, void* target) {
  auto& body = *static_cast<TBody*>(target);
  const std::size_t bytes = size * count;
  if (bytes > body.limit - body.bytes.size()) {
    body.overLimit = true;
    return 0;  // anything but the full count makes curl abort the transfer
  }
  body.bytes.append(data, bytes);
  return bytes;
}

// curl_easy_setopt is variadic; failing options are programming errors, but they are
// reported rather than ignored so that a weaker request is never sent silently.
template <typename T>
void SetOption(CURL* handle, CURLoption option, T value) {
  const CURLcode result = curl_easy_setopt(handle, option, value);
  if (result != CURLE_OK) {
    throw HttpError(std::string("cannot configure the HTTP request: ") +
                    curl_easy_strerror(result));
  }
}

std::string Fetch(const std::string& url, const THttpOptions& options) {
  InitCurlOnce();
  const CurlHandle handle(curl_easy_init());
  if (!handle) throw HttpError("cannot create the HTTP client");
  CURL* const curl = handle.get();

  TBody body;
  body.limit = options.maxBodyBytes;
  char errorText[CURL_ERROR_SIZE] = {};
  SetOption(curl, CURLOPT_ERRORBUFFER, errorText);
  SetOption(curl, CURLOPT_URL, url.c_str());
  SetOption(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  SetOption(curl, CURLOPT_HTTPGET, 1L);
  SetOption(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  SetOption(curl, CURLOPT_FOLLOWLOCATION, 0L);
  SetOption(curl, CURLOPT_CONNECTTIMEOUT_MS, options.connectTimeoutMs);
  SetOption(curl, CURLOPT_TIMEOUT_MS, options.totalTimeoutMs);
  SetOption(curl, CURLOPT_NOSIGNAL, 1L);  // curl touches no signal handler and raises no alarm
  SetOption(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  SetOption(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // The trusted certificates are the system's, unless the environment names others in
  // OpenSSL's own variables, as it may for every program that uses OpenSSL; not every libcurl
  // build passes them on by itself.
  for (const auto& [variable, option] :
       {std::pair{"SSL_CERT_FILE", CURLOPT_CAINFO}, std::pair{"SSL_CERT_DIR", CURLOPT_CAPATH}}) {
    const char* const value = std::getenv(variable);
    if (value != nullptr && *value != '\0') SetOption(curl, option, value);
  }
  SetOption(curl, CURLOPT_WRITEFUNCTION, AppendBody);
  SetOption(curl, CURLOPT_WRITEDATA, &body);

  const CURLcode result = curl_easy_perform(curl);
  if (body.overLimit) {
    throw HttpError("GET " + url + ": the response is longer than " +
                    std::to_string(options.maxBodyBytes) + " bytes");
  }
  if (result != CURLE_OK) {
    const std::string reason = errorText[0] != '\0' ? errorText : curl_easy_strerror(result);
    throw HttpError("GET " + url + " failed: " + reason);
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    throw HttpError("GET " + url + " answered with status " + std::to_string(status));
  }
  return body.bytes;
}

// Digits only, as THttpRequest writes them; anything else is a caller's mistake.
bool ParseCount(const char* text, long& value) {
  const std::string_view digits(text);
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return error == std::errc() && end == digits.data() + digits.size() && value >= 0;
}

}  // namespace

// kestrola-fetch URL CONNECT-MS TOTAL-MS MAX-BODY-BYTES
// Exit status 0: standard output holds the body of the 200 response. Exit status 1: it
// holds the reason the request failed. Exit status 2: the arguments were wrong.
int main(int argc, char** argv) {
  THttpOptions options;
  long maxBody = 0;
  if (argc != 5 || !ParseCount(argv[2], options.connectTimeoutMs) ||
      !ParseCount(argv[3], options.totalTimeoutMs) || !ParseCount(argv[4], maxBody)) {
    static const char kUsage[] = "kestrola-fetch: wrong arguments\n";
    (void)!::write(2, kUsage, sizeof kUsage - 1);
    return 2;
  }
  options.maxBodyBytes = static_cast<std::size_t>(maxBody);
  int status = 0;
  std::string answer;
  try {
    answer = Fetch(argv[1], options);
  } catch (const std::exception& error) {
    answer = error.what();
    status = 1;
  }
  return WriteAll(1, answer) == 0 ? status : 1;
}
