#include "util/Timers.h"

#include <time.h>

#include <cstdlib>

void SleepMs(std::int64_t ms) {
  if (ms <= 0) return;
  struct timespec request{};
  request.tv_sec = static_cast<time_t>(ms / 1000);
  request.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
  // One request only: a signal that ends it early ends the sleep.
  ::nanosleep(&request, nullptr);
}

TFullTime NowFullTime() {
  const time_t now = ::time(nullptr);
  struct tm local{};
  ::localtime_r(&now, &local);
  return TFullTime{static_cast<std::uint16_t>(local.tm_hour),
                   static_cast<std::uint16_t>(local.tm_min),
                   static_cast<std::uint16_t>(local.tm_sec),
                   static_cast<std::uint16_t>(local.tm_mday),
                   static_cast<std::uint16_t>(local.tm_mon + 1),
                   static_cast<std::uint16_t>(local.tm_year + 1900)};
}

std::int64_t MonotonicMs() {
  struct timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + (now.tv_nsec + 500000) / 1000000;
}

void TimerStart(TTimer& timer, std::int64_t length) {
  timer.start = MonotonicMs();
  timer.length = length;
}

bool TimerElapsed(const TTimer& timer) {
  // Absolute, as for any distance; the monotonic clock itself never goes back.
  const std::int64_t elapsed = std::abs(MonotonicMs() - timer.start);
  // Strictly greater: a length of 100 expires at 101 ms, and a negative length has expired at
  // once.
  return elapsed > timer.length;
}

void TimerRestart(TTimer& timer, std::int64_t length) {
  timer.start = MonotonicMs();
  if (length != 0) timer.length = length;
}

bool TimerCheck(TTimer& timer, std::int64_t length) {
  if (!TimerElapsed(timer)) return false;
  // Counts from now rather than from the missed deadline, so a late check shifts all following
  // ones.
  TimerRestart(timer, length);
  return true;
}
