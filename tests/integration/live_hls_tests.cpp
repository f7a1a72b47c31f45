// The peers of the end-to-end tests on their own: the live HLS fixture serves a real live
// playlist, ends it like a real broadcast ends, and Debian's streamlink in the test venv
// records it with the recorder's own argument list.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/LiveHls.h"
#include "support/TestSupport.h"
#include "util/Descriptors.h"

namespace {

struct TReply {
  int status = 0;  // 0: no answer
  std::string body;
};

UniqueFd ConnectLoopback(std::uint16_t port, int& error) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  error = connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
  return fd;
}

TReply Get(std::uint16_t port, const std::string& target) {
  int error = 0;
  const UniqueFd fd = ConnectLoopback(port, error);
  if (error != 0) return {};
  const timeval limit{10, 0};
  setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return {};
  }
  std::string response;
  char buffer[4096];
  for (ssize_t n; (n = recv(fd.Get(), buffer, sizeof buffer, 0)) > 0;) {
    response.append(buffer, static_cast<std::size_t>(n));
  }
  const auto headEnd = response.find("\r\n\r\n");
  if (!response.starts_with("HTTP/1.1 ") || headEnd == std::string::npos) return {};
  return {std::stoi(response.substr(9, 3)), response.substr(headEnd + 4)};
}

// The segment names a playlist lists, in order.
std::vector<std::string> Segments(const std::string& playlist) {
  std::vector<std::string> names;
  std::size_t at = 0;
  while (at < playlist.size()) {
    auto end = playlist.find('\n', at);
    // A last line without a newline still counts; at then becomes size + 1 and the loop ends.
    if (end == std::string::npos) end = playlist.size();
    const std::string line = playlist.substr(at, end - at);
    // Lines starting with "#" are tags or comments. "#EXTM3U\na.ts\n" gives just "a.ts".
    if (!line.empty() && line[0] != '#') names.push_back(line);
    at = end + 1;
  }
  return names;
}

bool HasKinds(const TMediaInfo& info) {
  const auto has = [&](const char* kind) {
    return std::find(info.streamKinds.begin(), info.streamKinds.end(), kind) !=
           info.streamKinds.end();
  };
  return has("video") && has("audio");
}

std::uint64_t SizeOf(const std::string& path) {
  struct stat info{};
  return stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

class LiveHlsTest : public ::testing::Test {
 protected:
  // Built anew for each test, so ending the broadcast in one does not affect another.
  TLiveHls hls;
};

TEST_F(LiveHlsTest, ServesThePlaylistAndItsSegmentsOnly) {
  const TReply playlist = Get(hls.Port(), "/x.m3u8");
  ASSERT_EQ(playlist.status, 200);
  EXPECT_TRUE(playlist.body.starts_with("#EXTM3U"));
  EXPECT_EQ(playlist.body.find("#EXT-X-ENDLIST"), std::string::npos) << "a live list has no end";
  const auto segments = Segments(playlist.body);
  ASSERT_GE(segments.size(), 3u);

  // The playlist gives names relative to itself, so the slash makes a request target of them.
  const TReply segment = Get(hls.Port(), "/" + segments.front());
  ASSERT_EQ(segment.status, 200);
  ASSERT_FALSE(segment.body.empty());
  EXPECT_EQ(segment.body[0], '\x47') << "a transport stream starts with its sync byte";
  EXPECT_EQ(segment.body.size() % 188, 0u) << "a transport stream is made of 188-byte packets";

  // Files outside the directory, hidden files and directories are never served.
  for (const char* target : {"/missing.ts", "/", "/../etc/passwd", "/%2e%2e/etc/passwd", "/x.m3u8/",
                             "/.x.m3u8.tmp", "//etc/passwd"}) {
    // "%2e%2e" is ".." percent-encoded: both spellings have to be turned down, as does the doubled
    // slash that could pass for an absolute path.
    EXPECT_EQ(Get(hls.Port(), target).status, 404) << target;
  }
}

TEST_F(LiveHlsTest, PlaylistMovesOnAndEndsWithTheBroadcast) {
  const auto first = Segments(Get(hls.Port(), "/x.m3u8").body);
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(WaitFor(
      [&] {
        // Compares the newest segment with the first list. Looking at the last name works whether
        // or not old segments have dropped off the front.
        const auto now = Segments(Get(hls.Port(), "/x.m3u8").body);
        return !now.empty() && std::find(first.begin(), first.end(), now.back()) == first.end();
      },
      std::chrono::seconds(20)))
      << "the live list never gained a segment";

  hls.EndBroadcast();
  // Asked once, without waiting: the end tag must be in the playlist by the time EndBroadcast
  // returns.
  const TReply ended = Get(hls.Port(), "/x.m3u8");
  ASSERT_EQ(ended.status, 200) << "the server goes on after the broadcast";
  EXPECT_NE(ended.body.find("#EXT-X-ENDLIST"), std::string::npos);
  hls.EndBroadcast();  // a second end changes nothing
  EXPECT_EQ(Get(hls.Port(), "/x.m3u8").body, ended.body);
}

TEST(RefusingPortTest, EveryConnectionIsRefused) {
  const TRefusingPort port;
  ASSERT_NE(port.Port(), 0);
  for (int attempt = 0; attempt < 3; ++attempt) {
    int error = 0;
    const UniqueFd fd = ConnectLoopback(port.Port(), error);
    EXPECT_EQ(error, ECONNREFUSED);
  }
}

// streamlink 7.3 must accept every option the recorder passes (an older one rejects
// "--no-config" and records nothing) and write the live stream into the -o file.
TEST_F(LiveHlsTest, StreamlinkOfTheTestVenvRecordsWithTheRecordersArguments) {
  const TempBaseDir base(true);
  const std::string python = InstallTestDependencies(base.Path(), KESTROLA_TEST_VENV);
  const std::string output = base.Path() + "fixture {live} 2024-03-07 09-05-03.ts";
  // One argument: the qualities in streamlink's order of preference.
  const std::string qualities =
      "720p,720p60,720p30,600p,600p60,600p30,540p,540p60,540p30,480p,480p60,480p30,"
      "300p,300p60,300p30,240p,240p60,240p30,best";
  TChildProcess streamlink = TChildProcess::Spawn(
      python,
      {"-m", "streamlink", "--no-config", "--ffmpeg-ffmpeg", base.Path() + "Dependencies/ffmpeg",
       "--quiet", "--stream-timeout", "10", "--stream-segment-threads", "3",
       "--stream-sorting-excludes", ">720p", hls.Url(), qualities,
       // streamlink reads -o as a template: doubled braces stand for themselves.
       "-o", base.Path() + "fixture {{live}} 2024-03-07 09-05-03.ts"},
      {true, true});
  ASSERT_TRUE(WaitFor([&] { return SizeOf(output) > 0; }, std::chrono::seconds(30)))
      << "streamlink wrote nothing to " << output;
  // A few seconds of the broadcast in the file, however long a busy machine takes for them.
  double recorded = 0;
  for (const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       (recorded = ProbeMedia(output).durationSeconds) < 2.5 &&
       std::chrono::steady_clock::now() < guard;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_GE(recorded, 2.5) << "the recording stopped growing";
  EXPECT_TRUE(streamlink.Running()) << "streamlink left a live stream on its own";
  streamlink.Terminate();

  const TMediaInfo info = ProbeMedia(output);
  EXPECT_TRUE(HasKinds(info)) << "streams found: " << info.streamKinds.size();
  EXPECT_GE(info.durationSeconds, 2.5);
}

}  // namespace
