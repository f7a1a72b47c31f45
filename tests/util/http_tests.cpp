/*
 * Exercises the HTTP client against small servers on the loopback interface, first in plain HTTP
 * and then over TLS. Most tests start a server with a fixed response, send one GET through HttpGet
 * or ErrorOf, and then check both what the client returned and which requests the server recorded.
 * The fixtures change environment variables that steer HTTP clients and OpenSSL, so each request
 * must run while its fixture is alive. The TLS tests also share one directory of certificates,
 * which has to be generated before the first of them runs.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/EnvOverride.h"
#include "support/HttpTestServer.h"
#include "support/TestSupport.h"
#include "util/Files.h"
#include "util/Http.h"
#include "util/Processes.h"

namespace {

std::string Lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, and a
  // byte such as 0xff is negative where char is signed.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// One request asked and answered at once.
std::string HttpGet(const std::string& url, const THttpOptions& options = {}) {
  THttpRequest request(url, options);
  return HttpGetText(request);
}

// The error the request raised, or nothing when it returned.
std::optional<std::string> ErrorOf(const std::string& url, const THttpOptions& options = {}) {
  // Only HttpError counts as the expected failure. Any other exception passes through and fails
  // the calling test, so a wrong error type is not mistaken for a refusal.
  try {
    HttpGet(url, options);
  } catch (const HttpError& error) {
    return std::string(error.what());
  }
  return std::nullopt;
}

// The overrides are set in the constructor and held as a member, so they are in place before a
// test body starts and stay until the fixture is destroyed.
class HttpTest : public testing::Test {
 protected:
  HttpTest() {
    // Loopback requests must reach the test servers directly.
    for (const char* name :
         {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
      proxies_.push_back(std::make_unique<EnvOverride>(name, std::nullopt));
    }
  }

 private:
  std::vector<std::unique_ptr<EnvOverride>> proxies_;
};

// ---------------------------------------------------------------------------------------
// Plain HTTP

struct ResponseCase {
  const char* name;
  std::string response;
  std::optional<std::string> body;  // nothing: an error naming errorPart
  std::string errorPart;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name where it would
// otherwise dump the bytes of the struct.
void PrintTo(const ResponseCase& c, std::ostream* out) { *out << c.name; }

class HttpResponseTest : public HttpTest, public testing::WithParamInterface<ResponseCase> {};

TEST_P(HttpResponseTest, OnlyStatus200GivesTheBodyUnchanged) {
  const ResponseCase& c = GetParam();
  const HttpTestServer server(c.response);
  // A case with a body expects success, even when that body is empty: OkEmpty holds "" and is not
  // the same as nothing.
  if (c.body) {
    EXPECT_EQ(HttpGet(server.Url("/realversion.html")), *c.body);
  } else {
    const std::optional<std::string> error = ErrorOf(server.Url("/realversion.html"));
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find(c.errorPart), std::string::npos) << *error;
  }
  // Holds for successes and failures alike: an error status or an unreadable answer must not make
  // the client ask again.
  EXPECT_EQ(server.Requests().size(), 1u);
}

// The explicit length of 17 is needed because the text holds a NUL as its eighth byte; without it
// the string would end after "1.5.1\r\n". The line break, the non-UTF-8 bytes and the trailing
// blanks would reveal any trimming or conversion.
const std::string kBinaryBody = std::string("1.5.1\r\n\0\xff\xfe tail  ", 17);

// In OkChunked the chunks of 4 and 1 bytes, "1.5." and "0", join to "1.5.0", and the chunk of size
// 0 ends the body. OkUntilClose has neither a length nor chunks, so only the closed connection
// marks its end. NoContent shows that even another 2xx status is an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpResponseTest,
    testing::Values(
        ResponseCase{"OkWithBody", CannedResponse(200, "OK", kBinaryBody), kBinaryBody, ""},
        ResponseCase{"OkEmpty", CannedResponse(200, "OK", ""), "", ""},
        ResponseCase{"OkChunked",
                     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "4\r\n1.5.\r\n1\r\n0\r\n0\r\n\r\n",
                     "1.5.0", ""},
        ResponseCase{"OkUntilClose", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the end",
                     "to the end", ""},
        ResponseCase{"NotFound", CannedResponse(404, "Not Found", "missing"), std::nullopt, "404"},
        ResponseCase{"Unauthorized", CannedResponse(401, "Unauthorized", ""), std::nullopt, "401"},
        ResponseCase{"NoContent", "HTTP/1.1 204 No Content\r\n\r\n", std::nullopt, "204"},
        ResponseCase{"ServerError", CannedResponse(500, "Oops", "x"), std::nullopt, "500"},
        ResponseCase{"NotHttp", "SSH-2.0-OpenSSH\r\n", std::nullopt, "failed"}),
    [](const testing::TestParamInfo<ResponseCase>& testInfo) {
      return std::string(testInfo.param.name);
    });

TEST_F(HttpTest, SendsAPlainGetWithoutHeadersOfOurs) {
  const HttpTestServer server(CannedResponse(200, "OK", "x"));
  HttpGet(server.Url("/realversion.html?a=1"));
  const std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // Header names are case-insensitive, so the search runs on a lowered copy while failures print
  // the request as it was received.
  const std::string head = Lower(requests[0]);
  // rfind with position 0 can match only at the start, which makes this a prefix test that covers
  // the whole request line, query included.
  EXPECT_EQ(head.rfind("get /realversion.html?a=1 http/1.1\r\n", 0), 0u) << requests[0];
  EXPECT_NE(head.find("\r\nhost: 127.0.0.1:"), std::string::npos) << requests[0];
  EXPECT_EQ(head.find("user-agent"), std::string::npos) << requests[0];
  EXPECT_EQ(head.find("content-length"), std::string::npos) << requests[0];
  EXPECT_EQ(head.find("accept-encoding"), std::string::npos) << requests[0];
}

TEST_F(HttpTest, RedirectsAreErrorsAndNotFollowed) {
  for (const int status : {301, 302, 307, 308}) {
    SCOPED_TRACE(status);
    // The target must exist before the origin, whose Location header carries the target's URL. It
    // would answer 200, so a followed redirect would show up both as a missing error and as a
    // recorded request.
    const HttpTestServer target(CannedResponse(200, "OK", "moved here"));
    const HttpTestServer origin(
        CannedResponse(status, "Moved", "", "Location: " + target.Url("/new") + "\r\n"));
    const std::optional<std::string> error = ErrorOf(origin.Url());
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find(std::to_string(status)), std::string::npos) << *error;
    EXPECT_TRUE(target.Requests().empty());
  }
}

TEST_F(HttpTest, BodyLongerThanTheCapIsAnError) {
  struct Case {
    const char* name;
    std::size_t cap;
    std::size_t size;
    bool withLength;
  };
  // Taken from a default-constructed options object, so the boundary cases move along when the
  // default changes.
  const std::size_t kDefaultCap = THttpOptions{}.maxBodyBytes;
  const std::array<Case, 6> cases = {{
      {"AtSmallCap", 1000, 1000, true},
      {"OverSmallCap", 1000, 1001, true},
      {"OverSmallCapWithoutLength", 1000, 5000, false},
      {"AtDefaultCap", kDefaultCap, kDefaultCap, true},
      {"OverDefaultCap", kDefaultCap, kDefaultCap + 1, true},
      {"OverDefaultCapWithoutLength", kDefaultCap, 3 * kDefaultCap, false},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body(c.size, 'v');
    // The response written out here has no Content-Length, so the client can notice the excess
    // only while the body arrives, not from the headers.
    const HttpTestServer server(c.withLength
                                    ? CannedResponse(200, "OK", body)
                                    : "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
    THttpOptions options;
    options.maxBodyBytes = c.cap;
    // The cap is inclusive: 1000 bytes under a cap of 1000 are returned in full, while 1001 raise
    // an error containing "longer than 1000".
    if (c.size <= c.cap) {
      EXPECT_EQ(HttpGet(server.Url(), options).size(), c.size);
    } else {
      const std::optional<std::string> error = ErrorOf(server.Url(), options);
      ASSERT_TRUE(error.has_value());
      EXPECT_NE(error->find("longer than " + std::to_string(c.cap)), std::string::npos) << *error;
    }
  }
}

TEST_F(HttpTest, UnusableAddressesAreErrors) {
  const HttpTestServer server(CannedResponse(200, "OK", "x"));
  const std::string hostPort = "127.0.0.1:" + std::to_string(server.Port());
  // The ftp, gopher and scheme-less entries point at the live server, so a client that accepted
  // one of them could leave a request there; the check after the loop expects none.
  const std::array<std::string, 6> urls = {
      "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort()) + "/",
      "ftp://" + hostPort + "/",
      "gopher://" + hostPort + "/",
      "file:///etc/hostname",
      hostPort + "/no-scheme",
      "",
  };
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(ErrorOf(url).has_value());
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(HttpTest, ServerThatNeverAnswersEndsWithinTheTotalBound) {
  const HttpTestServer server("", TServerMode::NeverAnswer);
  THttpOptions options;
  options.totalTimeoutMs = 500;
  const std::optional<std::string> error = ErrorOf(server.Url(), options);
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(Lower(*error).find("timed out"), std::string::npos) << *error;
  // Shows that the time ran out on a request that had been sent, not on a failed connection. It
  // polls because the client's return does not tell whether the server has noted the request yet.
  EXPECT_TRUE(WaitFor([&] { return server.Requests().size() == 1; }));
}

// ---------------------------------------------------------------------------------------
// TLS

// A test CA, a server certificate it signed for 127.0.0.1 and localhost, one it signed for
// another name, and a self-signed one; made once with the openssl tool.
class HttpsTest : public HttpTest {
 protected:
  static void SetUpTestSuite() {
    tls_.emplace("kestrola-tls-");
    dir_ = tls_->Path();
    // Starts with a blank because it is appended directly to "req" or "req -x509". -nodes leaves
    // the keys without a passphrase, so openssl does not stop to ask for one.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2";
    WriteAllText(dir_ + "good.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    WriteAllText(dir_ + "other.ext", "subjectAltName=DNS:other.invalid\n");
    // The order matters: the CA's key and certificate come first, then the signing request, and
    // then the two signings that need all three. good.pem and other.pem come from the same
    // server.csr, so both belong to server.key and differ in their alternative names.
    const std::array<std::string, 5> commands = {
        "req -x509" + ec + " -keyout ca.key -out ca.pem -subj /CN=KestrolaTestCA",
        "req" + ec + " -keyout server.key -out server.csr -subj /CN=localhost",
        "x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
        " -extfile good.ext -out good.pem",
        "x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
        " -extfile other.ext -out other.pem",
        "req -x509" + ec +
            " -keyout self.key -out self.pem -subj /CN=localhost"
            " -addext subjectAltName=IP:127.0.0.1,DNS:localhost",
    };
    // The commands name their files without a directory, so they must run inside the temporary
    // one.
    const TWorkingDirChange cwd(dir_);
    for (const std::string& command : commands) RunAndWait("/usr/bin/openssl " + command);
    // The loop above does not look at how openssl ended, so a failed command is caught here by its
    // missing or empty certificate.
    for (const char* file : {"ca.pem", "good.pem", "other.pem", "self.pem"}) {
      ASSERT_GT(ReadAllText(dir_ + file).size(), 0u) << "openssl did not write " << file;
    }
  }
  static void TearDownTestSuite() { tls_.reset(); }

  // Certificate and key are named separately because they need not match: "other" with "server"
  // gives other.pem and server.key.
  static THttpTestTls Certificate(const std::string& name, const std::string& key) {
    return {dir_ + name + ".pem", dir_ + key + ".key"};
  }
  // The test CA is trusted only where a test says so, as OpenSSL's own variable tells every
  // program that uses it; elsewhere the system's certificates are the only ones trusted.
  static std::unique_ptr<EnvOverride> TrustingTestCa() {
    // The caller has to keep the returned pointer until its request is done, since the setting
    // lasts only as long as the object.
    return std::make_unique<EnvOverride>("SSL_CERT_FILE", dir_ + "ca.pem");
  }

  // Static because GoogleTest builds a new fixture object for each test, while the certificates
  // are made once per suite.
  static inline std::optional<TTempDir> tls_;
  static inline std::string dir_;

 private:
  // Whatever the environment that runs the tests trusts, these requests see the system's
  // certificates alone.
  const EnvOverride certFile_{"SSL_CERT_FILE", std::nullopt};
  const EnvOverride certDir_{"SSL_CERT_DIR", std::nullopt};
  const EnvOverride curlBundle_{"CURL_CA_BUNDLE", std::nullopt};
};

TEST_F(HttpsTest, VerifiedServerGivesTheBody) {
  const HttpTestServer server(CannedResponse(200, "OK", "1.5.0"), TServerMode::Answer,
                              Certificate("good", "server"));
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    const auto trust = TrustingTestCa();
    EXPECT_EQ(HttpGet(server.Url("/realversion.html", host)), "1.5.0");
  }
  // A name (not an address) is sent for server name indication.
  const std::vector<std::string> names = server.ServerNames();
  // Two names for two requests mean that each request made its own handshake. The first is empty
  // because an IP address is not sent as a server name.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "");
  EXPECT_EQ(names[1], "localhost");
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(server.Requests()[1].rfind("GET /realversion.html HTTP/1.1\r\n", 0), 0u);
}

TEST_F(HttpsTest, UnverifiableServersAreRefused) {
  struct Case {
    const char* name;
    const char* certificate;
    const char* key;
    bool trustTestCa;
  };
  // Each case leaves a different reason to refuse. The first has a proper certificate but an
  // unknown CA; the third trusts the test CA, which did not sign self.pem; the last is signed by
  // the trusted CA but names other.invalid, so only the host name check can reject it.
  constexpr std::array<Case, 4> cases = {{
      {"TestCaUnknownToTheSystem", "good", "server", false},
      {"SelfSigned", "self", "self", false},
      {"SelfSignedNotFromTheTrustedCa", "self", "self", true},
      {"CertificateForAnotherName", "other", "server", true},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpTestServer server(CannedResponse(200, "OK", "secret"), TServerMode::Answer,
                                Certificate(c.certificate, c.key));
    const auto trust = c.trustTestCa ? TrustingTestCa() : nullptr;
    EXPECT_TRUE(ErrorOf(server.Url()).has_value());
    // The refusal has to come during the handshake, before any part of the HTTP request is sent to
    // the unverified server.
    EXPECT_TRUE(server.Requests().empty());
  }
}

}  // namespace
