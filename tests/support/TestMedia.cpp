/*
 * Builds an ffmpeg command line from two generated lavfi sources, one of video and one of sound,
 * and runs it to completion for callers that want a finished file. The duration and pixel choices
 * are appended to the source descriptions, so their order matters.
 */
#include "support/TestMedia.h"

#include <sys/wait.h>

#include <stdexcept>

#include "util/Files.h"
#include "util/Processes.h"

StrArray TestMediaArguments(const TTestMedia& media, const std::string& output,
                            const StrArray& muxerOptions) {
  const std::string rate = std::to_string(media.frameRate);
  // With the default fields this becomes testsrc=size=160x120:rate=25, and :duration=1 is added
  // below.
  std::string video = (media.incompressible ? "nullsrc" : "testsrc") + std::string("=size=") +
                      media.size + ":rate=" + rate;
  std::string audio = "sine=frequency=440";
  StrArray arguments = {"-nostdin", "-loglevel", "error", "-y"};
  if (media.seconds > 0) {
    const std::string duration = ":duration=" + std::to_string(media.seconds);
    video += duration;
    audio += duration;
  } else {
    // Sources without a duration never end; -re paces the reading of the input that follows it,
    // here the video.
    arguments.push_back("-re");
  }
  // The comma starts a second filter, so this must come after the duration, which belongs to the
  // source. Only luma is random; chroma 128 is neutral.
  if (media.incompressible) video += ",geq=random(1)*255:128:128";
  arguments.insert(arguments.end(),
                   {"-f",  "lavfi", "-i",       video,     "-f",        "lavfi",    "-i",
                    audio, "-c:v",  "libx264",  "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                    "-g",  rate,    "-threads", "1",       "-c:a",      "aac"});
  // Quantiser 0 makes libx264 lossless, so the noise keeps its full size.
  if (media.incompressible) arguments.insert(arguments.end(), {"-qp", "0"});
  arguments.insert(arguments.end(), {"-f", media.format});
  arguments.insert(arguments.end(), muxerOptions.begin(), muxerOptions.end());
  arguments.push_back(output);
  return arguments;
}

void MakeTestMedia(const TTestMedia& media, const std::string& output) {
  // Needs media.seconds above 0: endless media would keep Wait from returning.
  TChildProcess ffmpeg = TChildProcess::Spawn("/usr/bin/ffmpeg", TestMediaArguments(media, output));
  const int status = ffmpeg.Wait();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !FileExists(output) ||
      FileSize(output) == 0) {
    throw std::runtime_error("ffmpeg made no " + media.format + " test media at " + output +
                             " (wait status " + std::to_string(status) + ")");
  }
}
