// What a recording carries: a scan of an MPEG transport stream's 188-byte packets that reads
// the programs' stream tables (PAT and PMT), notes which streams start packets of their own
// and where, and reads the header of the audio frame that begins each audio packet. It tells
// what a conversion must carry and what no container could follow: a stream it cannot name,
// a stream whose codec or audio parameters change, streams that stop while others start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class TStreamKind { video, audio };

// The codec of a stream as far as the track of a converted file can be checked against it:
// the video codecs are one (the track's kind tells them), and so are AC-3 and E-AC-3.
enum class TMediaCodec { video, mpegAudio, aac, latm, ac3, dts, trueHd, opus, otherAudio };

// A video or audio stream that carries data.
struct TRecordedStream {
  unsigned pid = 0;  // ffmpeg's stream id for a stream of a transport stream
  TStreamKind kind = TStreamKind::video;
  std::uint64_t firstPacket = 0;  // byte offset of the packet that starts its first PES packet
  TMediaCodec codec = TMediaCodec::video;
  // What the stream holds over the whole recording, for the check of a conversion: its whole
  // frames and the seconds they play for (a restart of its timeline adds up the pieces).
  std::uint64_t frames = 0;
  double seconds = 0;
};

// What keeps a recording from a faithful conversion.
enum class TUnfaithful {
  none,
  unknownStream,    // a stream with data that is neither video, audio nor a known data kind
  unreadableAudio,  // an audio stream none of whose packets starts with a frame header read
  codecChange,      // the tables name another codec for a stream that carries data
  audioChange,      // an audio stream's sample rate, channels or codec change in its frames
  streamsReplaced,  // a stream stops and another of its kind starts after it (a splice)
  tagInside,        // a tag between frames of packed audio that ffmpeg would copy into one
};

struct TRecordingScan {
  // In the order of their first packets. Streams of known kinds that are not video or
  // audio (timed metadata, SCTE-35, subtitles, teletext, data carousels) are left out, and
  // so is every declared stream that never carries a packet.
  std::vector<TRecordedStream> streams;
  TUnfaithful unfaithful = TUnfaithful::none;
  unsigned unfaithfulPid = 0;  // the stream it was found in
  // Where every stream's last whole frame has ended: the conversion reads no further.
  std::uint64_t wholeBytes = 0;
};

// Throws std::system_error when the file cannot be opened or read.
TRecordingScan ScanRecording(const std::string& path);
