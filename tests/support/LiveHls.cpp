#include "support/LiveHls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "support/EnvOverride.h"
#include "support/ProcessSupport.h"
#include "support/TestSupport.h"
#include "util/Files.h"

namespace {

const char* const PlaylistName = "x.m3u8";

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

int CountOf(const std::string& text, const std::string& part) {
  int count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A socket of ours bound to 127.0.0.1 on a port chosen by the kernel.
UniqueFd BoundLoopbackSocket(std::uint16_t& port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.Get() < 0) ThrowErrno("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ThrowErrno("bind 127.0.0.1:0");
  }
  socklen_t length = sizeof address;
  if (getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ThrowErrno("getsockname");
  }
  port = ntohs(address.sin_port);
  return fd;
}

// Only plain names of files in the served directory: no separators, nothing hidden.
bool ServableName(const std::string& name) {
  if (name.empty() || name[0] == '.') return false;
  for (const char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
    if (!plain) return false;
  }
  return true;
}

std::string ContentType(const std::string& name) {
  if (name.ends_with(".m3u8")) return "application/vnd.apple.mpegurl";
  if (name.ends_with(".ts")) return "video/mp2t";
  return "application/octet-stream";
}

void SendAll(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client went away; nothing to tell anyone
    sent += static_cast<std::size_t>(n);
  }
}

// The request head, up to the blank line; empty when the client sends nothing in time.
std::string ReadRequestHead(int fd) {
  std::string head;
  char buffer[2048];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  return head;
}

// `composed`, when set, answers for the playlist in place of a file.
void Answer(int fd, const std::string& dir, const std::function<std::string()>& composed) {
  const std::string head = ReadRequestHead(fd);
  std::istringstream line(head.substr(0, head.find("\r\n")));
  std::string method, target;
  line >> method >> target;
  const std::string name = target.starts_with("/") ? target.substr(1) : std::string();
  const std::string path = dir + name;
  struct stat info{};
  const bool playlist = composed && name == PlaylistName;
  bool found = method == "GET" && ServableName(name) &&
               (playlist || (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)));
  // ffmpeg writes the playlist under a temporary name and renames it, so a read sees
  // either the old or the new list, never half of one. A segment may be deleted between
  // the look and the read: then it is not found.
  std::string body;
  try {
    if (found) body = playlist ? composed() : ReadAllText(path);
  } catch (const std::system_error&) {
    found = false;
  }
  if (!found) body = "not found\n";
  std::ostringstream response;
  response << (found ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n")
           << "Content-Type: " << (found ? ContentType(name) : "text/plain") << "\r\n"
           << "Content-Length: " << body.size() << "\r\n"
           << "Cache-Control: no-cache\r\n"
           << "Connection: close\r\n\r\n"
           << body;
  SendAll(fd, response.str());
}

std::string Quoted(const std::string& path) {
  if (path.find('"') != std::string::npos) {
    throw std::runtime_error("a path with a double quote cannot be passed: " + path);
  }
  return "\"" + path + "\"";
}

bool IsOwnDirectory(const std::string& path) {
  struct stat info{};
  return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == getuid();
}

void Symlink(const std::string& target, const std::string& link) {
  if (symlink(target.c_str(), link.c_str()) != 0) ThrowErrno("symlink " + link);
}

void EnsureVenvAt(const std::string& cacheDir) {
  const std::string marker = cacheDir + "/.kestrola-ready";
  const UniqueFd lock =
      OpenRetrying((cacheDir + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock.Get() < 0) ThrowErrno("open " + cacheDir + ".lock");
  while (flock(lock.Get(), LOCK_EX) != 0) {
    if (errno != EINTR) ThrowErrno("flock " + cacheDir + ".lock");
  }
  if (access(marker.c_str(), F_OK) == 0) {
    if (!IsOwnDirectory(cacheDir)) throw std::runtime_error(cacheDir + " is not our directory");
    return;
  }
  // A half-made environment of an interrupted run is made again from scratch.
  RemoveTree(cacheDir);
  TChildProcess creator =
      TChildProcess::Spawn("/usr/bin/python3", {"-m", "venv", "--system-site-packages", cacheDir},
                           {.dieWithParent = true});
  if (!Exited0(creator.Wait())) throw std::runtime_error("python3 -m venv failed for " + cacheDir);
  const std::string version =
      RunAndCapture(Quoted(cacheDir + "/bin/python3") + " -m streamlink --version");
  if (!version.starts_with("streamlink ")) {
    throw std::runtime_error("the test venv does not run streamlink: " + version);
  }
  std::ofstream(marker) << version;
}

}  // namespace

TLiveHls::TLiveHls(TLiveHlsOptions options) : dir_("kestrola-hls-"), options_(options) {
  listener_ = BoundLoopbackSocket(port_);
  if (listen(listener_.Get(), 64) != 0) ThrowErrno("listen");
  url_ = "http://127.0.0.1:" + std::to_string(port_) + "/" + PlaylistName;
  StartEncoder();
  server_ = std::jthread([this](const std::stop_token& stop) { Serve(stop); });
  const bool live =
      WaitFor([&] { return CountOf(Playlist(), "#EXTINF") >= 3; }, std::chrono::seconds(30));
  if (!live) throw std::runtime_error("ffmpeg made no live playlist in " + dir_.Path());
}

void TLiveHls::StartEncoder() {
  // The keyframe every second makes every one-second segment start with one; "temp_file"
  // has ffmpeg rename finished files into place, so the server never reads a partial list.
  const TTestMedia media = {.seconds = 0, .size = "320x240", .format = "hls"};
  if (!options_.fragmented) {
    ffmpeg_.emplace(TChildProcess::Spawn(
        "/usr/bin/ffmpeg",
        TestMediaArguments(
            media, dir_.Path() + PlaylistName,
            {"-hls_time", "1", "-hls_list_size", "6", "-hls_flags", "delete_segments+temp_file"}),
        {.dieWithParent = true}));
    return;
  }
  // Each run of the encoder writes a playlist, an init segment and fragments of its own,
  // which the served playlist puts one after another (ffmpeg's own append_list puts a new
  // init segment's map at the top of the list, before the old fragments).
  const std::string run = std::to_string(runs_.load());
  ffmpeg_.emplace(TChildProcess::Spawn(
      "/usr/bin/ffmpeg",
      TestMediaArguments(
          media, dir_.Path() + "run" + run + ".m3u8",
          {"-hls_time", "1", "-hls_list_size", "0", "-hls_flags", "temp_file", "-hls_segment_type",
           "fmp4", "-hls_fmp4_init_filename", "init" + run + ".mp4", "-hls_segment_filename",
           dir_.Path() + "s" + run + "_%d.m4s"}),
      {.dieWithParent = true}));
}

std::string TLiveHls::Playlist() const {
  if (!options_.fragmented) return ReadTextIfPresent(dir_.Path() + PlaylistName).value_or("");
  std::string playlist =
      "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n";
  const int runs = runs_.load();
  for (int run = 0; run <= runs; ++run) {
    const std::string own =
        ReadTextIfPresent(dir_.Path() + "run" + std::to_string(run) + ".m3u8").value_or("");
    const std::size_t map = own.find("#EXT-X-MAP");
    if (map == std::string::npos) continue;
    if (run > 0) playlist += "#EXT-X-DISCONTINUITY\n";
    std::string rest = own.substr(map);
    // Only the last run may end the broadcast.
    const std::size_t end = rest.find("#EXT-X-ENDLIST");
    if (run < runs && end != std::string::npos) rest.erase(end);
    playlist += rest;
  }
  return playlist;
}

void TLiveHls::RestartEncoder(std::chrono::milliseconds offline) {
  if (ffmpeg_ && ffmpeg_->Running()) {
    // Killed, as a crashed encoder goes: its playlist ends without an end.
    kill(ffmpeg_->Pid(), SIGKILL);
    WaitFor([&] { return !ffmpeg_->Running(); }, std::chrono::seconds(30));
  }
  ffmpeg_.reset();
  std::this_thread::sleep_for(offline);
  runs_.fetch_add(1);
  StartEncoder();
}

TLiveHls::~TLiveHls() = default;

void TLiveHls::Serve(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    pollfd waiting{listener_.Get(), POLLIN, 0};
    if (poll(&waiting, 1, 100) <= 0) continue;
    const UniqueFd client(accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (client.Get() < 0) continue;
    // A client that connects and sends nothing must not hold up the others for long.
    const timeval limit{2, 0};
    setsockopt(client.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    try {
      Answer(client.Get(), dir_.Path(),
             options_.fragmented ? std::function<std::string()>([this] { return Playlist(); })
                                 : std::function<std::string()>());
    } catch (const std::exception&) {
      // The connection is closed unanswered; the server goes on.
    }
  }
}

void TLiveHls::EndBroadcast() {
  if (!ffmpeg_) return;
  // Running() reaps an ffmpeg that has already ended, so the signal never reaches a PID
  // that has been handed to another process.
  if (ffmpeg_->Running()) {
    kill(ffmpeg_->Pid(), SIGINT);
    if (!WaitFor([&] { return !ffmpeg_->Running(); }, std::chrono::seconds(30))) {
      ffmpeg_->Terminate();
    }
  }
  ffmpeg_.reset();
}

TRefusingPort::TRefusingPort() { socket_ = BoundLoopbackSocket(port_); }

std::string InstallTestDependencies(const std::string& baseDir, const std::string& cacheDir) {
  std::string venv = cacheDir;
  while (venv.size() > 1 && venv.ends_with("/")) venv.pop_back();
  EnsureVenvAt(venv);
  const std::string dependencies = baseDir + "Dependencies/";
  if (mkdir(dependencies.c_str(), 0755) != 0 && errno != EEXIST) {
    ThrowErrno("mkdir " + dependencies);
  }
  Symlink(venv, dependencies + "venv");
  Symlink("/usr/bin/ffmpeg", dependencies + "ffmpeg");
  return dependencies + "venv/bin/python3";
}

std::string DecodeErrors(const std::string& path) {
  // ffmpeg's errors go to its standard error, which a child of ours does not keep: they are
  // written to a report file instead, and -xerror makes the first of them end the decoding
  // with an exit status.
  const std::string report = path + ".decode-report";
  int status = 0;
  {
    const EnvOverride reportTo("FFREPORT", "file=" + report + ":level=16");
    status = TChildProcess::Spawn("/usr/bin/ffmpeg", {"-nostdin", "-v", "error", "-xerror", "-i",
                                                      path, "-f", "null", "-"})
                 .Wait();
  }
  std::string errors;
  if (FileExists(report)) {
    std::istringstream lines(ReadAllText(report));
    // The report's own lines come first: "Command line:", then the command line.
    int header = 2;
    for (std::string line; std::getline(lines, line);) {
      // What the null muxer says of timestamps is no fault of decoding.
      if (header == 0 && !line.empty() && !line.starts_with("[null @")) errors += line + "\n";
      if (header == 1 || (header == 2 && line == "Command line:")) --header;
    }
    DeleteFile(report);
  }
  if (Exited0(status)) return errors;
  return "ffmpeg ended with wait status " + std::to_string(status) + ": " + errors;
}

TMediaInfo ProbeMedia(const std::string& path) {
  const std::string report = RunAndCapture(
      "/usr/bin/ffprobe -v error -show_entries "
      "stream=codec_name,codec_type:stream_tags=language:format=duration"
      " -of default=noprint_wrappers=1 " +
      Quoted(path));
  TMediaInfo info;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("codec_name=")) {
      info.codecs.push_back(line.substr(std::string("codec_name=").size()));
    } else if (line.starts_with("codec_type=")) {
      info.streamKinds.push_back(line.substr(std::string("codec_type=").size()));
    } else if (line.starts_with("TAG:language=") && line != "TAG:language=und") {
      info.languages.push_back(line.substr(std::string("TAG:language=").size()));
    } else if (line.starts_with("duration=")) {
      // "N/A" reads as 0.
      info.durationSeconds = std::strtod(line.c_str() + std::string("duration=").size(), nullptr);
    }
  }
  return info;
}
