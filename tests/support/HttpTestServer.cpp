/*
 * Serves loopback connections one after another on a single background thread, over plain TCP or
 * TLS, and either sends a fixed response or holds the connection open. The constructor sets up the
 * TLS context, the stop pipe and the listener before it starts the thread, because Serve uses all
 * three. Each pass of Serve accepts a connection and gives it to Handle, which records what the
 * client sent before it answers. Closing the pipe's write end makes WaitReadable answer false,
 * which leads the thread out of its loops so that the destructor can join it. The recorded lists
 * are shared with the calling threads under mutex_.
 */
#include "support/HttpTestServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace {

// The zeroed address leaves the port at 0, so the kernel picks a free one; getsockname has to run
// after bind to learn which.
int ListenOnLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port = ntohs(address.sin_port);
  return fd;
}

// Reads and writes either the plain socket or its TLS session.
struct TConnection {
  int fd;
  SSL* ssl;
  int Read(char* buffer, int size) const {
    return ssl != nullptr ? SSL_read(ssl, buffer, size)
                          : static_cast<int>(::recv(fd, buffer, static_cast<size_t>(size), 0));
  }
  // Loops because a send may take only part of the bytes. The cap keeps each length within int:
  // 150000 bytes are offered as 65536, 65536 and 18928 when each chunk is taken whole.
  bool WriteAll(const std::string& bytes) const {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size() - sent, 65536));
      const int wrote = ssl != nullptr
                            ? SSL_write(ssl, bytes.data() + sent, chunk)
                            : static_cast<int>(::send(fd, bytes.data() + sent,
                                                      static_cast<size_t>(chunk), MSG_NOSIGNAL));
      if (wrote <= 0) return false;
      sent += static_cast<std::size_t>(wrote);
    }
    return true;
  }
};

}  // namespace

HttpTestServer::HttpTestServer(std::string response, TServerMode mode, const THttpTestTls& tls)
    : response_(std::move(response)), mode_(mode) {
  // A client that aborts mid-response must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  if (!tls.certificateFile.empty()) {
    tls_ = SSL_CTX_new(TLS_server_method());
    if (tls_ == nullptr ||
        SSL_CTX_use_certificate_chain_file(tls_, tls.certificateFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_, tls.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      // The destructor does not run when a constructor throws, so the context is freed here.
      // SSL_CTX_free accepts null, which covers a failed SSL_CTX_new.
      SSL_CTX_free(tls_);
      throw std::runtime_error("cannot load the test certificate " + tls.certificateFile);
    }
  }
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  listener_ = ListenOnLoopback(port_);
  thread_ = std::thread([this] { Serve(); });
}

HttpTestServer::~HttpTestServer() {
  ::close(stopPipe_[1]);  // wakes every wait of the server thread
  // The thread still polls the pipe's read end and the listener, so both stay open until it has
  // ended.
  thread_.join();
  ::close(stopPipe_[0]);
  ::close(listener_);
  SSL_CTX_free(tls_);
}

std::string HttpTestServer::Url(const std::string& path, const std::string& host) const {
  return std::string(tls_ != nullptr ? "https" : "http") + "://" + host + ":" +
         std::to_string(port_) + path;
}

// Returns a copy made under the lock, so the caller can walk it while the server thread appends.
std::vector<std::string> HttpTestServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<std::string> HttpTestServer::ServerNames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return serverNames_;
}

// Answers false when the server is being stopped.
bool HttpTestServer::WaitReadable(int fd) const {
  // Nothing is written to the pipe; poll reports the hang-up of its closed write end even though
  // only POLLIN was asked for.
  pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0) {
  }
  // When the descriptor and the pipe are ready together, stopping wins.
  return fds[1].revents == 0;
}

void HttpTestServer::Serve() {
  while (WaitReadable(listener_)) {
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    // A client stuck in the handshake must not hold the server forever.
    const timeval limit{10, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    Handle(connection);
    ::close(connection);
  }
}

// The caller closes the socket. SSL_free leaves a descriptor given through SSL_set_fd open, so it
// is not closed twice.
void HttpTestServer::Handle(int connection) {
  SSL* ssl = nullptr;
  if (tls_ != nullptr) {
    ssl = SSL_new(tls_);
    SSL_set_fd(ssl, connection);
    // A client that refuses the certificate ends the handshake; nothing more to do then.
    if (SSL_accept(ssl) != 1) {
      ERR_clear_error();
      SSL_free(ssl);
      return;
    }
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    std::lock_guard<std::mutex> lock(mutex_);
    serverNames_.push_back(name != nullptr ? name : "");
  }
  const TConnection io{connection, ssl};
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    // Bytes that OpenSSL has already decrypted no longer make the socket readable, so polling for
    // them could wait without end.
    if (ssl == nullptr || SSL_pending(ssl) == 0) {
      if (!WaitReadable(connection)) break;
    }
    const int got = io.Read(buffer, sizeof buffer);
    if (got <= 0) break;
    head.append(buffer, static_cast<std::size_t>(got));
  }
  if (!head.empty()) {
    // A client that checks the host name after the handshake closes without a request.
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored before the response goes out, so a client that has its answer can already find its
    // request here. A head cut short by a close is stored too.
    requests_.push_back(head);
  }
  if (mode_ == TServerMode::NeverAnswer) {
    // Until the client gives up (readable: its close) or the server stops.
    while (WaitReadable(connection) && io.Read(buffer, sizeof buffer) > 0) {
    }
  } else if (io.WriteAll(response_) && ssl != nullptr) {
    // Sends the TLS close notice only after a complete response, which lets the client tell a full
    // answer from a cut one.
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
}

// Each extra header must bring its own CRLF, as in "X-A: 1\r\n", because the blank line follows
// directly. The length counts bytes: the body "hello" gives 5.
std::string CannedResponse(int status, const std::string& reason, const std::string& body,
                           const std::string& extraHeaders) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
         extraHeaders + "\r\n" + body;
}

int ClosedLoopbackPort() {
  int port = 0;
  ::close(ListenOnLoopback(port));
  return port;
}
