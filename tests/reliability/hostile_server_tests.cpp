// The start-up update check against hostile servers on 127.0.0.1: a redirect, a
// self-signed certificate, a server that accepts and never answers, bodies that never end
// (fast and trickling), markup and bodies around the size cap. The check returns within the
// request bound, and a message, when there is one, holds the body as plain text and never
// more than the capped body.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/HttpTestServer.h"
#include "support/ProcessSupport.h"
#include "support/TestSupport.h"
#include "ui/UpdateCheck.h"
#include "util/Files.h"
#include "util/Http.h"
#include "util/Processes.h"

namespace {

// Answers 200 and then sends body bytes until the client goes away: in large blocks as
// fast as it can, or one byte per 50 ms.
class EndlessBodyServer {
 public:
  explicit EndlessBodyServer(bool trickle) : trickle_(trickle) {
    ::signal(SIGPIPE, SIG_IGN);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~EndlessBodyServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  EndlessBodyServer(const EndlessBodyServer&) = delete;
  EndlessBodyServer& operator=(const EndlessBodyServer&) = delete;

  std::string Site() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  bool Readable(int fd) const {
    pollfd poll{fd, POLLIN, 0};
    return ::poll(&poll, 1, 50) > 0;
  }
  void Serve() {
    while (!stop_) {
      if (!Readable(listener_)) continue;
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      Stream(connection);
      ::close(connection);
    }
  }
  void Stream(int connection) {
    const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    const std::string block(trickle_ ? 1 : 65536, '9');
    if (::send(connection, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
    while (!stop_ && ::send(connection, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
      if (trickle_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  bool trickle_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

enum class TServer { Canned, CannedTls, NeverAnswer, EndlessFast, EndlessTrickle };

struct THostileServerCase {
  const char* name;
  TServer server;
  std::string (*response)();  // for the canned servers
  bool expectMessage;         // a message holding exactly the body
  std::string (*body)();
};

std::string NoText() { return {}; }
std::string MarkupBody() { return "<b>9.9</b> &amp; <span foreground=\"red\">%s%n</span>"; }
std::string BodyAtCap() { return std::string(THttpOptions{}.maxBodyBytes, '7'); }

const THostileServerCase kServers[] = {
    {"Redirect", TServer::Canned,
     [] { return CannedResponse(302, "Found", "9.9.9", "Location: http://127.0.0.1:1/\r\n"); },
     false, NoText},
    {"SelfSignedCertificate", TServer::CannedTls, [] { return CannedResponse(200, "OK", "9.9.9"); },
     false, NoText},
    {"AcceptsAndNeverAnswers", TServer::NeverAnswer, NoText, false, NoText},
    {"EndlessBody", TServer::EndlessFast, NoText, false, NoText},
    {"EndlessTricklingBody", TServer::EndlessTrickle, NoText, false, NoText},
    {"BodyOneByteOverTheCap", TServer::Canned,
     [] { return CannedResponse(200, "OK", BodyAtCap() + "7"); }, false, NoText},
    {"BodyAtTheCap", TServer::Canned, [] { return CannedResponse(200, "OK", BodyAtCap()); }, true,
     BodyAtCap},
    {"MarkupAndFormatBody", TServer::Canned, [] { return CannedResponse(200, "OK", MarkupBody()); },
     true, MarkupBody},
};

class HostileServerTest : public ::testing::TestWithParam<THostileServerCase> {
 protected:
  // A self-signed certificate for 127.0.0.1, made once with the openssl tool.
  static void SetUpTestSuite() {
    tls_.emplace("kestrola-hostile-tls-");
    dir_ = tls_->Path();
    RunAndWait(
        "/usr/bin/openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
        " -nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"
        " -keyout " +
        dir_ + "self.key -out " + dir_ + "self.pem");
    ASSERT_GT(ReadAllText(dir_ + "self.pem").size(), 0u) << "openssl made no certificate";
  }
  static void TearDownTestSuite() { tls_.reset(); }
  static inline std::optional<TTempDir> tls_;
  static inline std::string dir_;
};

TEST_P(HostileServerTest, UpdateCheckReturnsInTimeWithNoMoreThanTheCappedBody) {
  const THostileServerCase& c = GetParam();
  std::optional<HttpTestServer> canned;
  std::optional<EndlessBodyServer> endless;
  std::string site;
  switch (c.server) {
    case TServer::Canned:
    case TServer::CannedTls:
    case TServer::NeverAnswer: {
      const THttpTestTls tls = c.server == TServer::CannedTls
                                   ? THttpTestTls{dir_ + "self.pem", dir_ + "self.key"}
                                   : THttpTestTls{};
      const TServerMode mode =
          c.server == TServer::NeverAnswer ? TServerMode::NeverAnswer : TServerMode::Answer;
      canned.emplace(c.response(), mode, tls);
      site = canned->Url("");
      break;
    }
    case TServer::EndlessFast:
    case TServer::EndlessTrickle:
      endless.emplace(c.server == TServer::EndlessTrickle);
      site = endless->Site();
      break;
  }
  const MessageCapture messages;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_NO_THROW({
    TUpdateCheck asked(site);
    CheckForUpdate(asked);
  });
  const auto elapsed = std::chrono::steady_clock::now() - start;

  // Servers that never end, ended by the request's own limits: the check ends at all. The
  // guard is far above those limits, so that only a check without them can reach it.
  const THttpOptions defaults;
  EXPECT_LT(elapsed, std::chrono::seconds(120));
  const auto texts = messages.Texts();
  for (const std::string& text : texts) {
    EXPECT_LE(text.size(), UpdateMessage("").size() + defaults.maxBodyBytes);
  }
  if (c.expectMessage) {
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_TRUE(texts[0] == UpdateMessage(c.body())) << "the body was not shown as it came";
  } else {
    EXPECT_TRUE(texts.empty()) << "a failed check showed: " << texts[0].substr(0, 200);
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, HostileServerTest, ::testing::ValuesIn(kServers), CaseName());

}  // namespace
