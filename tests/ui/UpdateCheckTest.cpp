// The start-up version check against a small HTTP server on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"
#include "ui/UpdateCheck.h"

namespace {

// Answers every request with one fixed status and body; remembers the request lines.
class TVersionServer {
 public:
  TVersionServer(int status, std::string body) : status_(status), body_(std::move(body)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 4) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }

  ~TVersionServer() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<std::string> RequestLines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requestLines_;
  }

 private:
  void Serve() {
    while (!stopping_) {
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::string request;
      char buffer[1024];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requestLines_.push_back(request.substr(0, request.find("\r\n")));
      }
      const std::string reply = "HTTP/1.1 " + std::to_string(status_) +
                                (status_ == 200 ? " OK" : " Not Found") +
                                "\r\nContent-Type: text/html\r\nContent-Length: " +
                                std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" +
                                body_;
      send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(client);
    }
  }

  int status_;
  std::string body_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requestLines_;
};

struct TCase {
  const char* name;
  int status;
  std::string body;
  bool announced;
};

class UpdateCheckTest : public ::testing::TestWithParam<TCase> {};

TEST_P(UpdateCheckTest, AnnouncesExactlyADifferentBody) {
  const TCase& c = GetParam();
  const TVersionServer server(c.status, c.body);
  const MessageCapture messages;
  CheckForUpdate(server.Url());
  EXPECT_EQ(server.RequestLines(),
            (std::vector<std::string>{"GET /realversion.html HTTP/1.1"}));
  if (c.announced) {
    EXPECT_EQ(messages.Texts(),
              (std::vector<std::string>{
                  std::string("Kestrola has been updated! Your version is: ") + KestrolaVersion +
                      ", the latest version is: " +
                  c.body + " please check it out on the website."}));
  } else {
    EXPECT_TRUE(messages.Texts().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, UpdateCheckTest,
    ::testing::Values(TCase{"same", 200, KestrolaVersion, false}, TCase{"newer", 200, "1.6.0", true},
                      TCase{"line_end", 200, KESTROLA_VERSION "\n", true}, TCase{"empty", 200, "", true},
                      TCase{"not_found", 404, "1.6.0", false}),
    [](const ::testing::TestParamInfo<TCase>& param) { return std::string(param.param.name); });

TEST(UpdateCheckFailureTest, UnreachableSiteShowsNothing) {
  std::string url;
  {
    const TVersionServer closed(200, "9.9.9");
    url = closed.Url();
  }  // nothing listens on that port any more
  const MessageCapture messages;
  CheckForUpdate(url);
  EXPECT_TRUE(messages.Texts().empty());
}

TEST(UpdateCheckTextTest, WebSiteIsABaseAddressWithoutTrailingSlash) {
  const std::string site = WebSite;
  ASSERT_FALSE(site.empty());
  EXPECT_NE(site.back(), '/');
  EXPECT_EQ(site.find("://") != std::string::npos, true);
}

}  // namespace
