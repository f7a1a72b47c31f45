#include "engine/TransportStreams.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "engine/ElementaryAudio.h"
#include "util/Descriptors.h"

namespace {

constexpr std::size_t PacketSize = 188;
constexpr unsigned char SyncByte = 0x47;
constexpr unsigned PidCount = 8192;
constexpr unsigned PatPid = 0;
constexpr unsigned NullPid = 0x1FFF;
constexpr std::uint64_t NoPacket = UINT64_MAX;
// A table section is at most 4096 bytes; anything longer is noise, not a table being built.
constexpr std::size_t MaxSectionBytes = 4096;
// Packets read from the file at a time: few reads, and each piece is still in the
// processor's cache when its headers are looked at.
constexpr std::size_t PacketsPerRead = 1024;
// Bytes of an audio frame that tell its format; the longest header read (DTS, TrueHD)
// needs 12.
constexpr std::size_t FrameHeadBytes = 16;
// A PES header is at most 9 + 255 bytes.
constexpr std::size_t MaxPesHead = 9 + 255 + FrameHeadBytes;

UniqueFd OpenForReading(const std::string& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
  return UniqueFd(fd);
}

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

// What a program's table says a stream carries. The audio codecs are told apart by how
// their frames begin.
enum class TCodec : unsigned char {
  none,  // not declared
  unknown,
  video,
  data,      // a known kind that is neither video nor audio
  sections,  // a data kind carried in table sections, never in PES packets
  mpegAudio,
  adts,
  latm,
  rawAac,  // MPEG-4 audio without a frame syntax of its own
  ac3,     // AC-3 and E-AC-3: one frame syntax
  dts,
  trueHd,
  opus,
  lpcm,
  smpte302m,
};

bool IsAudio(TCodec codec) { return codec >= TCodec::mpegAudio; }

TMediaCodec MediaCodec(TCodec codec) {
  switch (codec) {
    case TCodec::mpegAudio:
      return TMediaCodec::mpegAudio;
    case TCodec::adts:
    case TCodec::rawAac:
      return TMediaCodec::aac;
    case TCodec::latm:
      return TMediaCodec::latm;
    case TCodec::ac3:
      return TMediaCodec::ac3;
    case TCodec::dts:
      return TMediaCodec::dts;
    case TCodec::trueHd:
      return TMediaCodec::trueHd;
    case TCodec::opus:
      return TMediaCodec::opus;
    default:
      return IsAudio(codec) ? TMediaCodec::otherAudio : TMediaCodec::video;
  }
}

// A declaration: the codec and, for Opus, whose frames do not say so, the channels.
struct TDeclared {
  TCodec codec = TCodec::none;
  unsigned channels = 0;
  bool operator==(const TDeclared&) const = default;
};

struct TTypeCodec {
  unsigned type;
  TCodec codec;
};

// The stream types ffmpeg reads, by number: MPEG-1 and -2, MPEG-4 part 2, H.264 (and its
// MVC part), JPEG 2000, HEVC, CAVS, Dirac, AVS2, AVS3 and VC-1 video; MPEG audio, AAC in
// ADTS, LATM and plain, AC-3, E-AC-3 (ATSC and Blu-ray numbers), DTS and TrueHD. And the
// kinds that carry no picture or sound: private and metadata sections, DSM-CC, metadata
// in PES packets (timed ID3), SCTE-35 cues and Blu-ray subtitles.
constexpr std::array<TTypeCodec, 41> TypeCodecs = {{
    {0x01, TCodec::video},     {0x02, TCodec::video},     {0x10, TCodec::video},
    {0x1B, TCodec::video},     {0x20, TCodec::video},     {0x21, TCodec::video},
    {0x24, TCodec::video},     {0x42, TCodec::video},     {0xD1, TCodec::video},
    {0xD2, TCodec::video},     {0xD4, TCodec::video},     {0xEA, TCodec::video},
    {0x03, TCodec::mpegAudio}, {0x04, TCodec::mpegAudio}, {0x0F, TCodec::adts},
    {0x11, TCodec::latm},      {0x1C, TCodec::rawAac},    {0x81, TCodec::ac3},
    {0x84, TCodec::ac3},       {0x87, TCodec::ac3},       {0xA1, TCodec::ac3},
    {0x82, TCodec::dts},       {0x85, TCodec::dts},       {0x8A, TCodec::dts},
    {0xA2, TCodec::dts},       {0x83, TCodec::trueHd},    {0x80, TCodec::lpcm},
    {0x05, TCodec::sections},  {0x0A, TCodec::sections},  {0x0B, TCodec::sections},
    {0x0C, TCodec::sections},  {0x0D, TCodec::sections},  {0x13, TCodec::sections},
    {0x14, TCodec::sections},  {0x16, TCodec::sections},  {0x86, TCodec::sections},
    {0x15, TCodec::data},      {0x17, TCodec::data},      {0x18, TCodec::data},
    {0x90, TCodec::data},      {0x92, TCodec::data},
}};

constexpr unsigned PrivateDataType = 0x06;

// Private data is named by its descriptors: DVB's for AC-3, E-AC-3, DTS, AAC, subtitles
// and teletext, or a registered format.
TDeclared DeclaredPrivate(const unsigned char* descriptors, std::size_t length) {
  TDeclared declared{TCodec::unknown};
  for (std::size_t at = 0; at + 2 <= length && at + 2 + descriptors[at + 1] <= length;
       at += 2 + descriptors[at + 1]) {
    const unsigned tag = descriptors[at];
    const std::size_t size = descriptors[at + 1];
    const unsigned char* body = descriptors + at + 2;
    if (tag == 0x6A || tag == 0x7A) declared.codec = TCodec::ac3;
    if (tag == 0x7B) declared.codec = TCodec::dts;
    if (tag == 0x7C) declared.codec = TCodec::adts;
    // Subtitles, teletext and VBI data.
    if (tag == 0x59 || tag == 0x56 || tag == 0x46 || tag == 0x45) declared.codec = TCodec::data;
    // DVB's extension descriptor for Opus: its channel configuration.
    if (tag == 0x7F && size >= 2 && body[0] == 0x80) declared.channels = body[1];
    if (tag == 0x05 && size >= 4) {
      const std::string_view format(reinterpret_cast<const char*>(body), 4);
      if (format == "AC-3" || format == "EAC3") declared.codec = TCodec::ac3;
      if (format == "DTS1" || format == "DTS2" || format == "DTS3") declared.codec = TCodec::dts;
      if (format == "Opus") declared.codec = TCodec::opus;
      if (format == "BSSD") declared.codec = TCodec::smpte302m;
      if (format == "ID3 " || format == "KLVA") declared.codec = TCodec::data;
    }
  }
  if (declared.codec != TCodec::opus) declared.channels = 0;
  return declared;
}

TDeclared Declared(unsigned type, const unsigned char* descriptors, std::size_t length) {
  if (type == PrivateDataType) return DeclaredPrivate(descriptors, length);
  for (const TTypeCodec& known : TypeCodecs) {
    if (known.type == type) return {known.codec};
  }
  return {TCodec::unknown};
}

// Reads big-endian bit fields from the head of a frame.
class TBits {
 public:
  explicit TBits(const unsigned char* bytes) : bytes_(bytes) {}
  unsigned Read(unsigned count) {
    unsigned value = 0;
    for (unsigned i = 0; i < count; ++i, ++at_) {
      value = (value << 1) | ((bytes_[at_ / 8] >> (7 - at_ % 8)) & 1u);
    }
    return value;
  }
  void Skip(unsigned count) { at_ += count; }

 private:
  const unsigned char* bytes_;
  std::size_t at_ = 0;
};

// The format of the audio frame that begins at `frame`: what a container takes once for a
// whole track (the codec, the sample rate, the channels), packed into one number; 0 when no
// frame header of the codec begins there.
std::uint64_t FrameFormat(TCodec codec, const unsigned char* frame) {
  // Each field that a player needs to be the same from start to end, a byte each.
  const auto pack = [](std::initializer_list<unsigned> fields) {
    std::uint64_t packed = 1;
    for (const unsigned field : fields) packed = (packed << 8) | (field & 0xFFu);
    return packed;
  };
  TBits bits(frame);
  switch (codec) {
    case TCodec::adts:
    case TCodec::mpegAudio: {
      if (bits.Read(11) != 0x7FF) return 0;
      const unsigned version = bits.Read(2);
      const unsigned layer = bits.Read(2);
      bits.Skip(1);
      if (layer == 0) {
        // ADTS: the profile, the sampling frequency and the channel configuration.
        if ((version & 2u) == 0) return 0;  // the twelfth bit of ADTS's sync word
        const unsigned profile = bits.Read(2);
        const unsigned rate = bits.Read(4);
        bits.Skip(1);
        const unsigned channels = bits.Read(3);
        return rate < 13 ? pack({1, version, profile, rate, channels}) : 0;
      }
      // MPEG audio: version, layer, sampling frequency, and mono or not (the stereo modes
      // may change from frame to frame).
      const unsigned bitrate = bits.Read(4);
      const unsigned rate = bits.Read(2);
      bits.Skip(2);
      const unsigned mono = bits.Read(2) == 3 ? 1 : 0;
      if (version == 1 || bitrate == 15 || rate == 3) return 0;
      return pack({2, version, layer, rate, mono});
    }
    case TCodec::ac3: {
      if (bits.Read(16) != 0x0B77) return 0;
      const unsigned bsid = frame[5] >> 3;
      if (bsid <= 10) {
        bits.Skip(16);  // crc1
        const unsigned rate = bits.Read(2);
        bits.Skip(6 + 5 + 3);
        const unsigned mode = bits.Read(3);
        if ((mode & 1u) != 0 && mode != 1) bits.Skip(2);
        if ((mode & 4u) != 0) bits.Skip(2);
        if (mode == 2) bits.Skip(2);
        const unsigned lfe = bits.Read(1);
        return rate < 3 ? pack({3, 0, rate, mode, lfe}) : 0;
      }
      if (bsid > 16) return 0;
      // E-AC-3: only an independent stream's first substream speaks for the whole.
      const unsigned type = bits.Read(2);
      const unsigned substream = bits.Read(3);
      if (type == 1 || type == 3 || substream != 0) return 0;
      bits.Skip(11);
      unsigned rate = bits.Read(2);
      const unsigned reduced = bits.Read(2);
      if (rate == 3) rate = 3 + reduced;
      const unsigned mode = bits.Read(3);
      const unsigned lfe = bits.Read(1);
      return pack({3, 1, rate, mode, lfe});
    }
    case TCodec::dts: {
      if (bits.Read(32) != 0x7FFE8001) return 0;
      bits.Skip(1 + 5 + 1 + 7 + 14);
      const unsigned mode = bits.Read(6);
      const unsigned rate = bits.Read(4);
      bits.Skip(5 + 1 + 1 + 1 + 1 + 1 + 3 + 1 + 1);
      const unsigned lfe = bits.Read(2);
      return pack({4, mode, rate, lfe});
    }
    case TCodec::latm: {
      // A LOAS frame whose mux element carries its configuration (version 0): the object
      // type, the sampling frequency and the channels of the audio it holds.
      if (bits.Read(11) != 0x2B7) return 0;
      bits.Skip(13);
      if (bits.Read(1) != 0 || bits.Read(1) != 0) return 0;
      bits.Skip(1 + 6 + 4 + 3);
      unsigned type = bits.Read(5);
      if (type == 31) type = 32 + bits.Read(6);
      const unsigned rate = bits.Read(4);
      const unsigned frequency = rate == 15 ? bits.Read(24) : 0;  // given in hertz
      const unsigned channels = bits.Read(4);
      return pack({5, type, rate, frequency >> 16, frequency >> 8, frequency, channels});
    }
    case TCodec::trueHd: {
      // Only an access unit with a major sync describes the stream: its format word.
      bits.Skip(32);
      if (bits.Read(32) != 0xF8726FBA) return 0;
      return pack({6, frame[8], frame[9], frame[10], frame[11]});
    }
    case TCodec::opus:
      // The control header of Opus in a transport stream; the channels are the table's.
      return bits.Read(11) == 0x3FF ? pack({7}) : 0;
    default:
      // Codecs whose frames the scan does not read.
      return 0;
  }
}

// A table section gathered from the packets of one PID.
struct TSection {
  std::string bytes;
  bool gathering = false;
};

struct TStream {
  TDeclared declared;
  bool redeclared = false;  // a table named another codec for it since
  bool data = false;        // starts packets of its own
  std::uint64_t firstPes = NoPacket;
  std::uint64_t lastPes = NoPacket;
  unsigned streamId = 0;     // of its first PES packet
  std::uint64_t format = 0;  // of the first audio frame read; 0: none read
  bool formatChanged = false;
  // The head of the PES packet begun last, while it spans packets.
  std::string pesHead;
};

// The stream ids of PES packets without the optional header (program stream map, padding,
// private stream 2, ECM, EMM, directory, DSM-CC, H.222.1 E): they carry no audio frames.
bool PlainPes(unsigned id) {
  return id == 0xBC || id == 0xBE || id == 0xBF || id == 0xF0 || id == 0xF1 || id == 0xF2 ||
         id == 0xF8 || id == 0xFF;
}

// Whether the head of a PES packet holds its header and the head of its first frame.
bool HoldsFrameHead(const unsigned char* head, std::size_t length) {
  return length >= 9 && length >= 9 + std::size_t{head[8]} + FrameHeadBytes;
}

class TScan {
 public:
  TScan() : streams_(PidCount), tables_(PidCount) { tables_[PatPid] = TTable::pat; }

  void Packet(const unsigned char* packet, std::uint64_t offset) {
    // A packet its sender marked damaged tells nothing.
    if ((packet[1] & 0x80) != 0) return;
    const unsigned pid = Field13(packet + 1);
    const bool start = (packet[1] & 0x40) != 0;
    const unsigned control = (packet[3] >> 4) & 3u;
    if ((control & 1u) == 0 || pid == NullPid) return;  // no payload, or stuffing
    std::size_t at = 4;
    if ((control & 2u) != 0) at += 1 + std::size_t{packet[4]};
    if (at >= PacketSize) return;
    const unsigned char* payload = packet + at;
    const std::size_t length = PacketSize - at;
    if (tables_[pid] != TTable::none) {
      Gather(sections_[pid], pid, payload, length, start);
      return;
    }
    TStream& stream = streams_[pid];
    if (start) {
      stream.data = true;
      stream.pesHead.clear();
      if (length >= 4 && payload[0] == 0 && payload[1] == 0 && payload[2] == 1) {
        PesStart(stream, payload, length, offset);
      }
    } else if (!stream.pesHead.empty()) {
      const std::size_t room = MaxPesHead - stream.pesHead.size();
      stream.pesHead.append(reinterpret_cast<const char*>(payload), std::min(room, length));
      const auto* head = reinterpret_cast<const unsigned char*>(stream.pesHead.data());
      if (HoldsFrameHead(head, stream.pesHead.size())) ReadFrame(stream, head);
      if (HoldsFrameHead(head, stream.pesHead.size()) || room <= length) stream.pesHead.clear();
    }
  }

  TRecordingScan Result() const {
    TRecordingScan scan;
    const auto unfaithful = [&scan](TUnfaithful why, unsigned pid) {
      if (scan.unfaithful != TUnfaithful::none) return;
      scan.unfaithful = why;
      scan.unfaithfulPid = pid;
    };
    for (unsigned pid = 0; pid < PidCount; ++pid) {
      const TStream& stream = streams_[pid];
      if (!stream.data) continue;
      const TCodec codec = Placed(stream);
      if (codec == TCodec::unknown) unfaithful(TUnfaithful::unknownStream, pid);
      if (codec != TCodec::video && !IsAudio(codec)) continue;
      // A declared stream that never starts a PES packet gives ffmpeg nothing to write.
      if (stream.firstPes == NoPacket) continue;
      if (stream.redeclared) unfaithful(TUnfaithful::codecChange, pid);
      if (IsAudio(codec) && stream.format == 0) unfaithful(TUnfaithful::unreadableAudio, pid);
      if (stream.formatChanged) unfaithful(TUnfaithful::audioChange, pid);
      scan.streams.push_back({pid, IsAudio(codec) ? TStreamKind::audio : TStreamKind::video,
                              stream.firstPes, MediaCodec(codec)});
    }
    // A stream whose packets all come after the last of another of its kind took that
    // one's place (new PIDs after a splice): a container holds the two as tracks side by
    // side, of which players play one.
    for (const TRecordedStream& earlier : scan.streams) {
      for (const TRecordedStream& later : scan.streams) {
        if (earlier.kind == later.kind && streams_[earlier.pid].lastPes < later.firstPacket) {
          unfaithful(TUnfaithful::streamsReplaced, later.pid);
        }
      }
    }
    std::sort(scan.streams.begin(), scan.streams.end(),
              [](const auto& a, const auto& b) { return a.firstPacket < b.firstPacket; });
    return scan;
  }

 private:
  enum class TTable : unsigned char { none, pat, pmt };

  // What a stream with data is taken for: its declared codec or, for a stream no table
  // names, the kind of its PES stream id (MPEG audio or video; any other id, the private
  // streams among them, could carry anything). A stream of a data kind whose packets
  // carry the ids of sound or picture, or a section kind that carries PES packets, is not
  // what its table says.
  static TCodec Placed(const TStream& stream) {
    const bool soundId = stream.streamId >= 0xC0 && stream.streamId <= 0xDF;
    const bool pictureId = stream.streamId >= 0xE0 && stream.streamId <= 0xEF;
    const bool pes = stream.firstPes != NoPacket;
    switch (stream.declared.codec) {
      case TCodec::none:
        if (!pes || stream.streamId == 0xBE) return TCodec::none;  // SI tables, padding
        if (pictureId) return TCodec::video;
        return soundId ? TCodec::mpegAudio : TCodec::unknown;
      case TCodec::data:
        return soundId || pictureId ? TCodec::unknown : TCodec::data;
      case TCodec::sections:
        return pes ? TCodec::unknown : TCodec::sections;
      default:
        return stream.declared.codec;
    }
  }

  void PesStart(TStream& stream, const unsigned char* payload, std::size_t length,
                std::uint64_t offset) {
    if (stream.firstPes == NoPacket) {
      stream.firstPes = offset;
      stream.streamId = payload[3];
    }
    stream.lastPes = offset;
    if (!IsAudio(Placed(stream)) || PlainPes(payload[3])) return;
    if (HoldsFrameHead(payload, length)) {
      ReadFrame(stream, payload);
    } else {
      stream.pesHead.assign(reinterpret_cast<const char*>(payload), length);
    }
  }

  // Notes the format of the frame that begins the PES packet.
  static void ReadFrame(TStream& stream, const unsigned char* pes) {
    const std::uint64_t format = FrameFormat(Placed(stream), pes + 9 + pes[8]);
    // A packet that does not begin with a frame header (not aligned to frames) says
    // nothing either way.
    if (format == 0) return;
    if (stream.format == 0) stream.format = format;
    if (format != stream.format) stream.formatChanged = true;
  }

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

  // A PAT names the PIDs of the programs' tables; a PMT names each program's streams, and
  // every later one (a new version, or a splice's own tables of the same version) must name
  // the same codec for each stream it names again.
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
        const unsigned id = Field13(bytes + at + 1);
        TStream& stream = streams_[id];
        const TDeclared declared = Declared(bytes[at], bytes + at + 5, described);
        if (tables_[id] == TTable::none && declared != stream.declared) {
          stream.redeclared = stream.redeclared || stream.declared.codec != TCodec::none;
          stream.declared = declared;
        }
        at += 5 + described;
      }
    }
  }

  std::vector<TStream> streams_;
  std::vector<TTable> tables_;
  std::unordered_map<unsigned, TSection> sections_;
};

}  // namespace

TRecordingScan ScanRecording(const std::string& path) {
  const UniqueFd file = OpenForReading(path);
  if (std::optional<TRecordingScan> audio = ScanElementaryAudio(file.Get(), path)) return *audio;
  TScan scan;
  std::vector<unsigned char> buffer(PacketsPerRead * PacketSize);
  std::uint64_t bufferOffset = 0;  // of buffer[0] in the file
  std::size_t used = 0;
  for (;;) {
    const ssize_t got = ::pread(file.Get(), buffer.data() + used, buffer.size() - used,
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
  TRecordingScan result = scan.Result();
  result.wholeBytes = bufferOffset + used;
  return result;
}
