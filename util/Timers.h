// Sleeping, the local date and time, and the deadline timer.
// Errors: none; nothing here fails or throws.
#pragma once

#include <cstdint>

struct TFullTime {
  std::uint16_t hour;
  std::uint16_t minute;
  std::uint16_t second;
  std::uint16_t day;
  std::uint16_t month;  // 1..12
  std::uint16_t year;   // four digits
};

// One nanosleep of the given length; an interrupting signal ends it early.
void SleepMs(std::int64_t ms);
TFullTime NowFullTime();
// CLOCK_MONOTONIC in milliseconds: what every timer measures elapsed time on, so that a
// clock step or a daylight-saving change never counts as time gone by.
std::int64_t MonotonicMs();

// A deadline: start is a MonotonicMs reading, length is signed.
struct TTimer {
  std::int64_t start = 0;
  std::int64_t length = 0;
};

void TimerStart(TTimer& timer, std::int64_t length);
// |now - start| > length.
bool TimerElapsed(const TTimer& timer);
// Starts again; a length of 0 keeps the stored one.
void TimerRestart(TTimer& timer, std::int64_t length);
// When elapsed: TimerRestart(length) and true; otherwise untouched and false.
bool TimerCheck(TTimer& timer, std::int64_t length);
