// Real peers for end-to-end tests: a live HLS broadcast served on 127.0.0.1, a port where
// nobody listens, a virtual environment whose python3 runs Debian's streamlink, and a probe
// of recorded media with ffprobe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"
#include "util/Descriptors.h"
#include "util/Processes.h"

// /usr/bin/ffmpeg encodes a test pattern with a 440 Hz tone, in real time, into a live HLS
// playlist of one-second segments in a temporary directory; a server thread answers GET
// requests for the plain file names of that directory (anything else is 404). The
// constructor returns once the playlist lists three segments, so a player starting at the
// live edge finds its segments at once; it throws std::runtime_error when that does not
// happen within 30 s.
struct TLiveHlsOptions {
  // fMP4 HLS (an init segment, then fragments) instead of transport stream segments.
  bool fragmented = false;
};

class TLiveHls {
 public:
  explicit TLiveHls(TLiveHlsOptions options = {});
  ~TLiveHls();
  TLiveHls(const TLiveHls&) = delete;
  TLiveHls& operator=(const TLiveHls&) = delete;

  std::uint16_t Port() const { return port_; }
  const std::string& Url() const { return url_; }  // http://127.0.0.1:<port>/x.m3u8
  const std::string& Directory() const { return dir_.Path(); }
  // Ends the broadcast the way a real one ends: ffmpeg is interrupted, finishes its last
  // segment and closes the playlist with #EXT-X-ENDLIST; the server goes on serving.
  // Returns once ffmpeg has ended. Calling it again does nothing.
  void EndBroadcast();
  // fMP4 only: the encoder is killed, the stream stays offline for that long (its playlist
  // lists nothing new), then a new encoder comes: a discontinuity and a new init segment,
  // the same settings, its timeline from 0 again.
  void RestartEncoder(std::chrono::milliseconds offline);

 private:
  void Serve(const std::stop_token& stop);
  void StartEncoder();
  std::string Playlist() const;  // the one served

  TTempDir dir_;
  TLiveHlsOptions options_;
  std::atomic<int> runs_{0};
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::string url_;
  std::optional<TChildProcess> ffmpeg_;
  std::jthread server_;  // declared last: stopped and joined first
};

// A TCP port on 127.0.0.1 that is bound, and so taken, but never listened on: every
// connection to it is refused for as long as this object lives.
class TRefusingPort {
 public:
  TRefusingPort();
  std::uint16_t Port() const { return port_; }

 private:
  UniqueFd socket_;
  std::uint16_t port_ = 0;
};

// Prepares <baseDir>Dependencies/ as the program expects it: "venv" is a link to a virtual
// environment created with /usr/bin/python3 -m venv --system-site-packages at cacheDir
// (created once, under a lock, when cacheDir holds no finished one; its python3 runs
// Debian's streamlink) and "ffmpeg" is a link to /usr/bin/ffmpeg. Answers the path the
// program uses for the interpreter: <baseDir>Dependencies/venv/bin/python3. Throws
// std::runtime_error when the environment cannot be made or cannot run streamlink.
std::string InstallTestDependencies(const std::string& baseDir, const std::string& cacheDir);

// What /usr/bin/ffprobe reports about a media file: the kind of every stream ("video",
// "audio", ...) in file order and the container's duration in seconds (0 when unknown).
// A file ffprobe cannot read gives no streams.
struct TMediaInfo {
  std::vector<std::string> streamKinds;
  std::vector<std::string> codecs;  // ffprobe's codec names, in the order of the streams
  // Of the streams that name a language ("und", undetermined, names none), in order.
  std::vector<std::string> languages;
  double durationSeconds = 0;
};
TMediaInfo ProbeMedia(const std::string& path);
// What /usr/bin/ffmpeg reports when it decodes every stream of the file to its end: its
// decoders' errors, one a line, up to the first that ends it; "" when it plays through.
std::string DecodeErrors(const std::string& path);
