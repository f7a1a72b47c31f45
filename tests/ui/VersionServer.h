// A small HTTP server on 127.0.0.1 that plays the product's web site (or, for a program
// started with https_proxy pointing at it, the proxy in front of it): every request gets
// one fixed status and body, after a delay.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class TVersionServer {
 public:
  using Clock = std::chrono::steady_clock;

  // Throws std::runtime_error when it cannot listen.
  TVersionServer(int status, std::string body,
                 std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  ~TVersionServer();
  TVersionServer(const TVersionServer&) = delete;
  TVersionServer& operator=(const TVersionServer&) = delete;

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> RequestLines() const;
  // When the first request had arrived, and when the last answer went out.
  std::optional<Clock::time_point> RequestedAt() const;
  std::optional<Clock::time_point> AnsweredAt() const;

 private:
  void Serve();

  int status_;
  std::string body_;
  std::chrono::milliseconds delay_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requestLines_;
  std::optional<Clock::time_point> requestedAt_;
  std::optional<Clock::time_point> answeredAt_;
  std::thread thread_;  // last: it starts once everything above exists
};
