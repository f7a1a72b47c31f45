// Scoped changes of environment variables for tests that run child processes, read the
// clock's zone or make HTTP requests.
#pragma once

#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

// Sets (or, given nothing, removes) one environment variable and puts the old state back.
class EnvOverride {
 public:
  EnvOverride(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    Apply(value);
  }
  ~EnvOverride() { Apply(old_); }
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  void Apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
    ::tzset();  // harmless for other names; needed when the name is TZ
  }
  std::string name_;
  std::optional<std::string> old_;
};
