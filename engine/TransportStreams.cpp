#include "engine/TransportStreams.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>

namespace {

constexpr std::size_t PacketSize = 188;
constexpr unsigned char SyncByte = 0x47;
constexpr unsigned PidCount = 8192;
constexpr unsigned PatPid = 0;
constexpr std::uint64_t NoPacket = UINT64_MAX;
// A table section is at most 4096 bytes; anything longer is noise, not a table being built.
constexpr std::size_t MaxSectionBytes = 4096;
// Packets read from the file at a time: few reads, and each piece is still in the
// processor's cache when its headers are looked at.
constexpr std::size_t PacketsPerRead = 1024;

class TFile {
 public:
  explicit TFile(const std::string& path) {
    do {
      fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
  }
  ~TFile() { ::close(fd_); }
  TFile(const TFile&) = delete;
  TFile& operator=(const TFile&) = delete;
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The CRC of MPEG-2 tables; over a whole section, its own CRC included, it is 0.
std::uint32_t TableCrc(const unsigned char* bytes, std::size_t length) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::size_t i = 0; i < length; ++i) {
    crc ^= std::uint32_t{bytes[i]} << 24;
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 0x80000000) != 0 ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
  }
  return crc;
}

unsigned Field13(const unsigned char* bytes) { return ((bytes[0] & 0x1Fu) << 8) | bytes[1]; }
unsigned Field12(const unsigned char* bytes) { return ((bytes[0] & 0x0Fu) << 8) | bytes[1]; }

// MPEG-1 and -2, MPEG-4 part 2, H.264, HEVC, CAVS, Dirac and VC-1 video.
constexpr std::array<unsigned, 8> VideoTypes = {0x01, 0x02, 0x10, 0x1B, 0x24, 0x42, 0xD1, 0xEA};
// MPEG-1 and -2 audio, AAC (ADTS, LATM and plain) and AC-3.
constexpr std::array<unsigned, 6> AudioTypes = {0x03, 0x04, 0x0F, 0x11, 0x1C, 0x81};
// Named by its descriptors.
constexpr unsigned PrivateDataType = 0x06;

// The kind of a stream by its type in the table and, for private data, by its descriptors:
// the types ffmpeg reads as video or audio. Anything else is not asked of a conversion.
std::optional<TStreamKind> KindOf(unsigned type, const unsigned char* descriptors,
                                  std::size_t length) {
  if (std::find(VideoTypes.begin(), VideoTypes.end(), type) != VideoTypes.end()) {
    return TStreamKind::video;
  }
  if (std::find(AudioTypes.begin(), AudioTypes.end(), type) != AudioTypes.end()) {
    return TStreamKind::audio;
  }
  if (type != PrivateDataType) return std::nullopt;
  for (std::size_t at = 0; at + 2 <= length && at + 2 + descriptors[at + 1] <= length;
       at += 2 + descriptors[at + 1]) {
    const unsigned tag = descriptors[at];
    // AC-3, E-AC-3, DTS and AAC descriptors of DVB.
    if (tag == 0x6A || tag == 0x7A || tag == 0x7B || tag == 0x7C) return TStreamKind::audio;
    if (tag == 0x05 && descriptors[at + 1] >= 4) {
      const std::string_view format(reinterpret_cast<const char*>(descriptors + at + 2), 4);
      for (const std::string_view audio : {"AC-3", "EAC3", "Opus", "DTS1", "DTS2", "DTS3"}) {
        if (format == audio) return TStreamKind::audio;
      }
    }
  }
  return std::nullopt;
}

// A table section gathered from the packets of one PID.
struct TSection {
  std::string bytes;
  bool gathering = false;
};

class TScan {
 public:
  TScan() : firstStart_(PidCount, NoPacket), declared_(PidCount), tables_(PidCount) {
    tables_[PatPid] = TTable::pat;
  }

  void Packet(const unsigned char* packet, std::uint64_t offset) {
    // A packet its sender marked damaged tells nothing.
    if ((packet[1] & 0x80) != 0) return;
    const unsigned pid = Field13(packet + 1);
    const bool start = (packet[1] & 0x40) != 0;
    const unsigned control = (packet[3] >> 4) & 3u;
    if ((control & 1u) == 0) return;  // no payload
    std::size_t at = 4;
    if ((control & 2u) != 0) at += 1 + std::size_t{packet[4]};
    if (at >= PacketSize) return;
    const unsigned char* payload = packet + at;
    const std::size_t length = PacketSize - at;
    if (tables_[pid] != TTable::none) {
      Gather(sections_[pid], pid, payload, length, start);
    } else if (start && firstStart_[pid] == NoPacket && length >= 3 && payload[0] == 0 &&
               payload[1] == 0 && payload[2] == 1) {
      firstStart_[pid] = offset;
    }
  }

  std::vector<TRecordedStream> Streams() const {
    std::vector<TRecordedStream> streams;
    for (unsigned pid = 0; pid < PidCount; ++pid) {
      if (declared_[pid] && firstStart_[pid] != NoPacket) {
        streams.push_back({pid, *declared_[pid], firstStart_[pid]});
      }
    }
    std::sort(streams.begin(), streams.end(),
              [](const auto& a, const auto& b) { return a.firstPacket < b.firstPacket; });
    return streams;
  }

 private:
  enum class TTable : unsigned char { none, pat, pmt };

  void Gather(TSection& section, unsigned pid, const unsigned char* payload, std::size_t length,
              bool start) {
    const char* bytes = reinterpret_cast<const char*>(payload);
    if (start) {
      // The pointer field: how many bytes still end the section before the new one.
      const std::size_t pointer = payload[0];
      if (1 + pointer > length) {
        section = {};
        return;
      }
      if (section.gathering) {
        section.bytes.append(bytes + 1, pointer);
        Drain(section, pid);
      }
      section.bytes.assign(bytes + 1 + pointer, length - 1 - pointer);
      section.gathering = true;
    } else if (section.gathering) {
      section.bytes.append(bytes, length);
    }
    Drain(section, pid);
  }

  // Reads every complete section gathered so far; stuffing ends the packet's sections.
  void Drain(TSection& section, unsigned pid) {
    while (section.gathering && section.bytes.size() >= 3) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(section.bytes.data());
      if (bytes[0] == 0xFF) break;
      const std::size_t total = 3 + Field12(bytes + 1);
      if (section.bytes.size() < total) break;
      Table(pid, bytes, total);
      section.bytes.erase(0, total);
    }
    if (!section.gathering || section.bytes.size() > MaxSectionBytes ||
        (!section.bytes.empty() && static_cast<unsigned char>(section.bytes[0]) == 0xFF)) {
      section = {};
    }
  }

  // A PAT names the PIDs of the programs' tables; a PMT names each program's streams.
  void Table(unsigned pid, const unsigned char* bytes, std::size_t total) {
    // The long form (syntax bit) with the current version, and an intact CRC.
    if (total < 12 || (bytes[1] & 0x80) == 0 || (bytes[5] & 1) == 0 ||
        TableCrc(bytes, total) != 0) {
      return;
    }
    const std::size_t end = total - 4;
    if (tables_[pid] == TTable::pat && bytes[0] == 0x00) {
      for (std::size_t at = 8; at + 4 <= end; at += 4) {
        const unsigned program = (unsigned{bytes[at]} << 8) | bytes[at + 1];
        const unsigned table = Field13(bytes + at + 2);
        // Program 0 names the network table, no program.
        if (program != 0 && table != PatPid) tables_[table] = TTable::pmt;
      }
    } else if (tables_[pid] == TTable::pmt && bytes[0] == 0x02) {
      for (std::size_t at = 12 + Field12(bytes + 10); at + 5 <= end;) {
        const std::size_t described = Field12(bytes + at + 3);
        if (at + 5 + described > end) break;
        const unsigned stream = Field13(bytes + at + 1);
        if (tables_[stream] == TTable::none) {
          declared_[stream] = KindOf(bytes[at], bytes + at + 5, described);
        }
        at += 5 + described;
      }
    }
  }

  std::vector<std::uint64_t> firstStart_;
  std::vector<std::optional<TStreamKind>> declared_;
  std::vector<TTable> tables_;
  std::unordered_map<unsigned, TSection> sections_;
};

}  // namespace

std::vector<TRecordedStream> RecordedStreams(const std::string& path) {
  const TFile file(path);
  TScan scan;
  std::vector<unsigned char> buffer(PacketsPerRead * PacketSize);
  std::uint64_t bufferOffset = 0;  // of buffer[0] in the file
  std::size_t used = 0;
  for (;;) {
    const ssize_t got = ::pread(file.Fd(), buffer.data() + used, buffer.size() - used,
                                static_cast<off_t>(bufferOffset + used));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path);
    used += static_cast<std::size_t>(got);
    std::size_t at = 0;
    while (used - at >= PacketSize) {
      // Out of step (a cut or damaged stretch): find the next sync byte.
      if (buffer[at] != SyncByte) {
        ++at;
        continue;
      }
      scan.Packet(buffer.data() + at, bufferOffset + at);
      at += PacketSize;
    }
    if (got == 0) break;
    std::memmove(buffer.data(), buffer.data() + at, used - at);
    bufferOffset += at;
    used -= at;
  }
  return scan.Streams();
}
