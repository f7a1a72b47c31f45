/*
 * Serves one canned HTTP status and body on the loopback interface, after a set delay. The
 * constructor is already listening when it starts the thread, so clients can connect as soon as
 * the object exists. Serve takes one connection at a time and notes request lines and times under
 * mutex_, and the accessors copy them out under the same lock.
 */
#include "VersionServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

TVersionServer::TVersionServer(int status, std::string body, std::chrono::milliseconds delay)
    : status_(status), body_(std::move(body)), delay_(delay) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back.
  address.sin_port = 0;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 4) != 0) {
    close(listener_);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  socklen_t length = sizeof address;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

TVersionServer::~TVersionServer() {
  // The flag ends a running delay, and the shutdown wakes a blocked accept4, so the join need not
  // wait for another client.
  stopping_ = true;
  shutdown(listener_, SHUT_RDWR);
  close(listener_);
  thread_.join();
}

std::vector<std::string> TVersionServer::RequestLines() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return requestLines_;
}

std::optional<TVersionServer::Clock::time_point> TVersionServer::RequestedAt() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return requestedAt_;
}

std::optional<TVersionServer::Clock::time_point> TVersionServer::AnsweredAt() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return answeredAt_;
}

void TVersionServer::Serve() {
  while (!stopping_) {
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    std::string request;
    char buffer[1024];
    // The headers may arrive in pieces, so reading goes on to the blank line that ends them or
    // until the client closes.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      requestLines_.push_back(request.substr(0, request.find("\r\n")));
      // Keeps the time of the first request, whereas answeredAt_ moves on with each answer.
      if (!requestedAt_) requestedAt_ = Clock::now();
    }
    // Slow, not dead: the wait ends early only when the server goes away.
    for (const auto until = Clock::now() + delay_; Clock::now() < until && !stopping_;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string reply =
        "HTTP/1.1 " + std::to_string(status_) + (status_ == 200 ? " OK" : " Not Found") +
        "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body_.size()) +
        "\r\nConnection: close\r\n\r\n" + body_;
    {
      // Noted before the client can have it, so that whoever waited for the answer sees it.
      const std::lock_guard<std::mutex> lock(mutex_);
      answeredAt_ = Clock::now();
    }
    // The client may have given up during the delay; MSG_NOSIGNAL turns the SIGPIPE that would end
    // the test process into a plain error.
    send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
    close(client);
  }
}
