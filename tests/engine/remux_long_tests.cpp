// Conversions of recordings that take long to make or to read, with the real ffmpeg: a
// broadcast whose audio starts late, an index larger than any short clip has, and hours of
// recording. Kept out of the edit-test loop.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/Containers.h"
#include "engine/Remuxer.h"
#include "engine/TransportStreams.h"
#include "support/LiveHls.h"
#include "support/TestMedia.h"
#include "support/TestSupport.h"
#include "util/Files.h"
#include "util/Processes.h"

namespace {

bool HasRealFfmpeg() { return FileExists("/usr/bin/ffmpeg") && FileExists("/usr/bin/ffprobe"); }

void RunWorker(const std::string& recording, const std::string& format) {
  RemuxWorker(std::make_unique<TRemuxJob>(TRemuxJob{recording, format}));
}

void LinkRealFfmpeg(const TempBaseDir& base) {
  ASSERT_TRUE(CreateDir(base.Path() + "Dependencies"));
  ASSERT_EQ(symlink("/usr/bin/ffmpeg", (base.Path() + "Dependencies/ffmpeg").c_str()), 0);
}

// Peak resident memory of this process so far, in bytes.
long PeakMemory() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss * 1024;
}

// A 10 s, 8 Mbit/s 720p broadcast whose audio's first 65 % never arrived: its first audio
// packet lies about 7 MB in, beyond ffmpeg's default probe window. Both containers keep it.
TEST(RemuxLong, AudioThatStartsLateIsKept) {
  if (!HasRealFfmpeg()) GTEST_SKIP() << "/usr/bin/ffmpeg and /usr/bin/ffprobe are needed";
  const TempBaseDir base;
  LinkRealFfmpeg(base);
  const std::string master = base.Path() + "master.ts";
  MakeTestMedia({.seconds = 10, .size = "1280x720", .videoBitrate = "8M"}, master);
  ASSERT_GT(DropTransportPackets(master, TestMediaFirstPid + 1, 0.65), 0u);
  for (const std::string format : {"mp4", "mkv"}) {
    SCOPED_TRACE(format);
    const std::string recording = base.Path() + "Late.ts";
    ASSERT_TRUE(CopiedWhole(master, recording));

    RunWorker(recording, format);

    const std::string finalFile = base.Path() + "Late." + format;
    ASSERT_TRUE(FileExists(finalFile)) << "the recording stayed a .ts";
    EXPECT_FALSE(FileExists(recording));
    EXPECT_EQ(ProbeMedia(finalFile).streamKinds, (std::vector<std::string>{"video", "audio"}));
  }
}

// An index of 280 MB (more than a 60 fps recording of two days has) is read with a few
// megabytes of memory.
TEST(RemuxLong, AnIndexOfAnySizeIsReadInBoundedMemory) {
  const TempBaseDir base;
  const std::string path = base.Path() + "index.mp4";
  WriteSyntheticMp4(
      {.mediaBoxes = 3, .mediaBytes = 4096, .chunkOffsets = 35000000, .wideOffsets = true}, path);
  ASSERT_GT(FileSize(path), 256LL << 20);
  const long before = PeakMemory();
  const std::optional<TContainerTracks> tracks = WholeContainerTracks(path, "mp4");
  const long grown = PeakMemory() - before;
  ASSERT_TRUE(tracks.has_value());
  EXPECT_EQ(tracks->video, 1);
  EXPECT_LT(grown, 16L << 20) << "the check held the index in memory";
}

// Four hours of a small picture at 30 fps, made by repeating a clip without re-encoding:
// an index of over ten megabytes, converted and checked like any recording.
TEST(RemuxLong, HoursOfRecordingConvert) {
  if (!HasRealFfmpeg()) GTEST_SKIP() << "/usr/bin/ffmpeg and /usr/bin/ffprobe are needed";
  const TempBaseDir base;
  LinkRealFfmpeg(base);
  const std::string clip = base.Path() + "clip.ts";
  MakeTestMedia({.seconds = 10, .size = "64x48", .frameRate = 30}, clip);
  const std::string recording = base.Path() + "Long.ts";
  ASSERT_EQ(TChildProcess::Spawn("/usr/bin/ffmpeg",
                                 {"-nostdin", "-loglevel", "error", "-y", "-stream_loop", "1439",
                                  "-i", clip, "-c", "copy", recording})
                .Wait(),
            0);
  DeleteFile(clip);

  RunWorker(recording, "mp4");

  const std::string finalFile = base.Path() + "Long.mp4";
  ASSERT_TRUE(FileExists(finalFile)) << "the recording stayed a .ts";
  EXPECT_FALSE(FileExists(recording));
  const TMediaInfo info = ProbeMedia(finalFile);
  EXPECT_EQ(info.streamKinds, (std::vector<std::string>{"video", "audio"}));
  EXPECT_NEAR(info.durationSeconds, 4 * 3600, 60);
}

// New PIDs after a splice keep the recording as they do a megabyte in (see the remuxer
// tests) when the splice lies beyond the 256 MB that ffmpeg is let look into.
TEST(RemuxLong, ASpliceFarIntoTheRecordingKeepsItToo) {
  if (!HasRealFfmpeg()) GTEST_SKIP() << "/usr/bin/ffmpeg and /usr/bin/ffprobe are needed";
  const TempBaseDir base;
  LinkRealFfmpeg(base);
  const std::string clip = base.Path() + "clip.ts";
  MakeTestMedia({.seconds = 10, .size = "640x360", .incompressible = true}, clip);
  const std::string recording = base.Path() + "Spliced.ts";
  ASSERT_EQ(TChildProcess::Spawn("/usr/bin/ffmpeg",
                                 {"-nostdin", "-loglevel", "error", "-y", "-stream_loop", "2", "-i",
                                  clip, "-c", "copy", recording})
                .Wait(),
            0);
  DeleteFile(clip);
  ASSERT_GT(FileSize(recording), 256LL << 20);
  const std::string second = base.Path() + "second.ts";
  MakeTestMedia({.seconds = 2, .firstPid = 0x200}, second);
  std::ofstream(recording, std::ios::binary | std::ios::app) << ReadAllText(second);
  const auto recorded = static_cast<long long>(FileSize(recording));

  EXPECT_EQ(ScanRecording(recording).unfaithful, TUnfaithful::streamsReplaced);
  RunWorker(recording, "mp4");

  EXPECT_FALSE(FileExists(base.Path() + "Spliced.mp4"));
  EXPECT_EQ(FileSize(recording), recorded);
}

}  // namespace
