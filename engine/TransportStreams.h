// What a recording carries. The container is told from the first bytes; a transport stream
// is read by a scan of its 188-byte packets that reads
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
  // ffmpeg's stream id for a stream of a transport stream (its PID); for any other
  // container ffmpeg's index of the stream (the order of the file's tracks).
  unsigned pid = 0;
  TStreamKind kind = TStreamKind::video;
  // Byte offset of the packet that starts its first PES packet; for other containers, of
  // the first box or element that carries its data.
  std::uint64_t firstPacket = 0;
  TMediaCodec codec = TMediaCodec::video;
  // What the stream holds over the whole recording, for the check of a conversion: its whole
  // frames and the seconds they play for (a restart of its timeline adds up the pieces).
  std::uint64_t frames = 0;
  double seconds = 0;
};

// What a recording's bytes are, told from its first bytes.
enum class TContainer {
  unknown,
  transportStream,  // the sync byte at every 188-byte step
  fragmentedMp4,    // ISO base media boxes: an init segment (ftyp, moov), then fragments
  matroska,         // the EBML header
  elementaryAudio,  // ID3 tags and a chain of audio frame headers (packed-audio HLS)
};

// What keeps a recording from a faithful conversion.
enum class TUnfaithful {
  none,
  unknownStream,     // a stream with data that is neither video, audio nor a known data kind
  unreadableAudio,   // an audio stream none of whose packets starts with a frame header read
  codecChange,       // the tables name another codec for a stream that carries data
  audioChange,       // an audio stream's sample rate, channels or codec change in its frames
  streamsReplaced,   // a stream stops and another of its kind starts after it (a splice)
  unknownContainer,  // bytes of no container the scan reads, or a structure it cannot follow
  noMedia,           // no stream that carries audio or video: nothing a conversion could hold
  initChanged,       // a new init segment whose tracks differ from the first one's
  tagInside,         // a tag between frames of packed audio that ffmpeg would copy into one
};

struct TRecordingScan {
  TContainer container = TContainer::unknown;
  // In the order of their first packets. Streams of known kinds that are not video or
  // audio (timed metadata, SCTE-35, subtitles, teletext, data carousels) are left out, and
  // so is every declared stream that never carries a packet.
  std::vector<TRecordedStream> streams;
  TUnfaithful unfaithful = TUnfaithful::none;
  unsigned unfaithfulPid = 0;  // the stream it was found in
  // Fragmented MP4 whose encoder restarted with the same tracks: where each init segment
  // begins (the first at 0), so that the pieces can be joined end to end. Empty for one.
  std::vector<std::uint64_t> initSegments;
  // Where every stream's last whole frame has ended: the conversion reads no further.
  std::uint64_t wholeBytes = 0;
};

// Notes the first reason found that keeps the recording from a conversion; later ones are
// left out.
void MarkUnfaithful(TRecordingScan& scan, TUnfaithful why, unsigned pid);

// How a recording ended: by itself (its stream ended and streamlink with it), or stopped by
// the program wherever streamlink was (its length, Stop, the program's end, a crash).
enum class TRecordingEnd { byItself, stopped };

// Recognises the container from the recording's bytes and reads it in its own way; a
// container it does not recognise is unfaithful (unknownContainer). A stopped transport
// stream may end on a packet's edge inside a video frame, which nothing in its bytes marks:
// its last frames are then taken as torn. Throws std::system_error when the file cannot be
// opened or read.
TRecordingScan ScanRecording(const std::string& path, TRecordingEnd end = TRecordingEnd::byItself);

// The readers of the containers other than the transport stream, each on a file already
// recognised as its kind (engine/FragmentedMp4.cpp, engine/MatroskaRecording.cpp).
TRecordingScan ScanFragmentedMp4(const std::string& path);
TRecordingScan ScanMatroskaRecording(const std::string& path);
