// The one maker of media for the tests and benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
  // One audio track for each entry, tagged with that language ("eng", ...); none given: one
  // audio track without a language.
  StrArray audioLanguages;
  // A constant video bit rate ("8M"), filled up to that rate as a live broadcast is; empty:
  // whatever the encoder makes of the pattern.
  std::string videoBitrate;
  // The audio's encoder ("aac", "eac3", "dca", "libopus", "truehd", ...), its sample rate
  // and channels; 0 keeps the tone's own, 44.1 kHz mono.
  std::string audioCodec = "aac";
  int sampleRate = 0;
  int channels = 0;
  // For the transport stream muxer: its flags ("system_b" writes AC-3 and E-AC-3 in the DVB
  // form, "latm" AAC in LATM), the PID its streams are numbered from (0: TestMediaFirstPid)
  // and the version of its tables.
  std::string mpegtsFlags;
  unsigned firstPid = 0;
  int tablesVersion = 0;
  // Timestamps begin this many seconds late, as those of the second piece of a splice that
  // runs on from the first.
  int startSecond = 0;
  // The tone alone, without a picture, as packed audio and radio send it; the formats of
  // packed audio ("adts", "mp3", "ac3", "eac3") are written so.
  bool video = true;
  // AAC in ADTS frames whose ID bit says MPEG-2, as some encoders write it: for the "adts"
  // muxer, and for a transport stream of the tone alone, whose AAC is made through it.
  bool adtsMpeg2 = false;
};
// ffmpeg's arguments for the media; the muxer's own options come just before the output.
StrArray TestMediaArguments(const TTestMedia& media, const std::string& output,
                            const StrArray& muxerOptions = {});
// Makes the file and waits for it; throws std::runtime_error when ffmpeg fails or writes
// nothing.
void MakeTestMedia(const TTestMedia& media, const std::string& output);
// A live stream spliced (an ad break, an encoder restart) as streamlink writes it: each
// piece made by MakeTestMedia, the pieces joined byte for byte in order.
void MakeSplicedTestMedia(const std::vector<TTestMedia>& pieces, const std::string& output);

// Two transport streams that overlap, as an ad on PIDs of its own that begins before the
// content has ended: the packets of the last `fraction` of the first alternate with the first
// packets of the second, then the second goes on alone.
void MakeOverlappedTestMedia(const TTestMedia& first, const TTestMedia& second, double fraction,
                             const std::string& output);

// Packed audio (HLS audio segments, radio) as streamlink writes it: each piece made by
// MakeTestMedia in a format of packed audio, behind the ID3 tag that HLS gives every segment
// (a PRIV frame with the 90 kHz timestamp of the piece's startSecond), the pieces joined in
// order.
void MakePackedAudio(const std::vector<TTestMedia>& pieces, const std::string& output);

// Cuts the PES packets of `pid` in the transport stream at `path` apart elsewhere: each one
// from the second on hands its first `bytes` bytes to the one before, so that none of them
// begins where a frame does, as muxers that cut PES packets by size send them (with a data
// alignment flag of 0, as ffmpeg writes it for audio). Nothing of the stream is lost; its
// packets are made anew in the places of the old ones. With `atLookalike` each begins instead
// at the first place from there on whose bytes read as the head of an MPEG audio frame, where
// it holds one. Answers how many PES packets moved.
std::size_t MisalignPesPackets(const std::string& path, unsigned pid, std::size_t bytes,
                               bool atLookalike = false);

// fMP4 HLS as streamlink records it: each piece made by ffmpeg's HLS muxer in fragmented MP4
// segments of a second, written as its init segment and then its fragments; the pieces joined
// in order, so that each later piece begins with a new init segment (a discontinuity) and its
// timeline starts again.
void MakeFragmentedTestMedia(const std::vector<TTestMedia>& pieces, const std::string& output);

// The PIDs of a transport stream made by MakeTestMedia: ffmpeg's muxer numbers the streams
// from this PID on, the video first, then the audio tracks in order.
constexpr unsigned TestMediaFirstPid = 0x100;

// Removes from the transport stream at `path` the 188-byte packets of `pid` that start in its
// first `fraction` (0 to 1) of the file; answers how many it removed. A stream cut off this
// way starts late; with a fraction of 1 it is declared and never carries a packet.
std::size_t DropTransportPackets(const std::string& path, unsigned pid, double fraction);

// The smallest recording the program recognises as a transport stream with something to
// convert: its tables (PAT, PMT) and one PES packet of H.264 video, 564 bytes. For tests whose
// ffmpeg is the fake tool (tests/support/fake_tool.c), whose conversions hold what any
// recording of such pieces holds. Pieces appended one after another are a recording too.
std::string TinyTransportStream();

// An MP4 file of the layout ffmpeg writes (ftyp, media data, then the index) whose index is
// made up rather than encoded: one video track whose chunk table lists `chunkOffsets`
// offsets spread over `mediaBoxes` media boxes. For the container check on indexes of sizes
// and shapes no short clip has. Written a piece at a time, so that it takes little memory.
struct TSyntheticMp4 {
  std::size_t mediaBoxes = 1;
  std::size_t mediaBytes = 8;  // of each media box, after its header
  std::uint64_t chunkOffsets = 1;
  bool wideOffsets = false;      // co64 instead of stco
  bool strayLastOffset = false;  // the last offset points at a media box's header instead
};
void WriteSyntheticMp4(const TSyntheticMp4& mp4, const std::string& path);
