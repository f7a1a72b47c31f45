// Small builders of streams and catalogues for the tests (header only: its users link the
// catalogue library).
#pragma once

#include <string>
#include <thread>

#include "catalogue/Functionality.h"

inline TStream MakeStream(const std::string& name, const std::string& link = "https://a.invalid/x",
                          bool fullDur = false, const std::string& time = "01:00:00",
                          const std::string& format = "mp4") {
  TStream stream;
  stream.name = name;
  stream.link = link;
  stream.format = format;
  stream.fullDur = fullDur;
  stream.time = time;
  return stream;
}

inline StrArray NamesOf(const TStreams& streams) {
  StrArray names;
  for (const TStream& stream : streams) names.push_back(stream.name);
  return names;
}

// Whether another thread could take StreamsLock right now (a recursive lock always lets
// its holder in again, so only another thread can tell whether it is still held).
inline bool OtherThreadGetsLock() {
  bool got = false;
  std::thread([&got] {
    got = StreamsLock.try_lock();
    if (got) StreamsLock.unlock();
  }).join();
  return got;
}
