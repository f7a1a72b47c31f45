// What a recording carries: a scan of an MPEG transport stream's 188-byte packets that reads
// the programs' stream tables (PAT and PMT) and notes which streams ever start a packet of
// their own. Only the packet headers and the tables are looked at, never the media.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class TStreamKind { video, audio };

// A video or audio stream declared by a program's table that carries data.
struct TRecordedStream {
  unsigned pid = 0;  // ffmpeg's stream id for a stream of a transport stream
  TStreamKind kind = TStreamKind::video;
  std::uint64_t firstPacket = 0;  // byte offset of the packet that starts its first PES packet
};

// In the order of their first packets. Streams of kinds the scan does not know (data,
// subtitles, timed metadata, private formats it cannot name) are left out, and so is every
// declared stream that never carries a packet. Throws std::system_error when the file cannot
// be opened or read.
std::vector<TRecordedStream> RecordedStreams(const std::string& path);
