// A small HTTP(S) server on 127.0.0.1 for tests: it answers every connection with one
// canned response (or never answers) and records what the clients sent.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ssl_ctx_st;

struct THttpTestTls {
  std::string certificateFile;  // PEM chain, leaf first
  std::string keyFile;          // PEM private key
};

enum class TServerMode {
  Answer,      // read the request head, send the canned bytes, close
  NeverAnswer  // read the request head, then hold the connection open until stopped
};

class HttpTestServer {
 public:
  // Listens on an ephemeral port of 127.0.0.1; TLS when tls.certificateFile is set.
  HttpTestServer(std::string response, TServerMode mode = TServerMode::Answer,
                 const THttpTestTls& tls = {});
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" (or https) followed by the path.
  std::string Url(const std::string& path = "/", const std::string& host = "127.0.0.1") const;
  // The request heads received so far (request line and headers); connections on which
  // nothing arrived are not listed.
  std::vector<std::string> Requests() const;
  // The server names clients asked for during TLS handshakes ("" when none was sent).
  std::vector<std::string> ServerNames() const;

 private:
  void Serve();
  void Handle(int connection);
  bool WaitReadable(int fd) const;

  std::string response_;
  TServerMode mode_;
  ssl_ctx_st* tls_ = nullptr;
  int listener_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::string> serverNames_;
  std::thread thread_;
};

// A response with a Content-Length header.
std::string CannedResponse(int status, const std::string& reason, const std::string& body,
                           const std::string& extraHeaders = "");
// A port of 127.0.0.1 on which nothing listens.
int ClosedLoopbackPort();
