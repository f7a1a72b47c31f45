// Audio frames as a recording carries them: the header of each frame syntax read where a frame
// begins (its format, its length, how long it plays), and elementary audio, the frames of
// packed-audio HLS (radio) written one segment after another, each behind an ID3 tag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/TransportStreams.h"

// The frame syntaxes read. ADTS and MPEG audio share a sync word but are told apart by the
// stream that carries them: a byte pattern inside an AAC frame can look like an MPEG audio
// header.
enum class TFrameSyntax { adts, mpegAudio, ac3, dts, latm, trueHd, opus };

// Bytes of a frame that tell its format and length; the longest header read needs 12.
constexpr std::size_t AudioFrameHeadBytes = 16;

// What the head of one frame tells.
struct TAudioFrame {
  std::size_t length = 0;  // of the whole frame, header included; 0: no frame begins here
  // What a container takes once for a whole track (the codec, the sample rate, the
  // channels), packed into one number; 0 for a frame that does not tell (a dependent
  // substream, a frame without its configuration).
  std::uint64_t format = 0;
  unsigned samples = 0;  // that it plays for; 0 for a frame that only adds to another
  unsigned rate = 0;     // its sampling frequency in hertz; 0 when it does not tell
};

// The frame that begins at `bytes`, of which `available` are at hand: AudioFrameHeadBytes, or
// fewer at the end of the data (then only a frame that ends within them is read).
TAudioFrame ReadAudioFrame(TFrameSyntax syntax, const unsigned char* bytes, std::size_t available);

// The scan of a file that holds elementary audio: ID3 tags and ADTS, MPEG audio, AC-3 or
// E-AC-3 frames, each frame read where the one before it ended. Nothing when the file does
// not begin so. The one stream it finds is stream 0 of ffmpeg's raw audio demuxers. A change
// of codec, sample rate or channels keeps the recording, and so do bytes in its middle that
// are neither a tag nor a frame, and tags after the first frame of MPEG audio or AC-3 (which
// ffmpeg reads as part of a frame); a frame cut off by the end of the file is no part of what
// the conversion reads. Throws std::system_error when the file cannot be read.
std::optional<TRecordingScan> ScanElementaryAudio(int fd, const std::string& path);
