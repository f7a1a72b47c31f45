// The one maker of media for the tests and benchmarks.
#pragma once

#include <string>

#include "util/Arrays.h"

// Test media made by /usr/bin/ffmpeg: a test pattern in H.264 with a keyframe every second
// (so that every one-second piece decodes on its own) and a tone in AAC, written by the
// ffmpeg muxer named by format ("mpegts", "hls", ...).
struct TTestMedia {
  int seconds = 1;  // 0: without end and in real time, as a live broadcast
  std::string size = "160x120";
  int frameRate = 25;
  std::string format = "mpegts";
  // Random pixels, stored losslessly: about 9 MB a second at 640x360, for tests and
  // benchmarks that need large files quickly. (Larger frames push the sound past what
  // ffmpeg looks at before it decides which streams a file has.)
  bool incompressible = false;
};
// ffmpeg's arguments for the media; the muxer's own options come just before the output.
StrArray TestMediaArguments(const TTestMedia& media, const std::string& output,
                            const StrArray& muxerOptions = {});
// Makes the file and waits for it; throws std::runtime_error when ffmpeg fails or writes
// nothing.
void MakeTestMedia(const TTestMedia& media, const std::string& output);
