#include "engine/TransportStreams.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <memory>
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

UniqueFd OpenForReading(const std::string& path) {
  UniqueFd fd = OpenRetrying(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (!fd.Valid()) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
  return fd;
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

// The frame syntax of an audio codec; nothing for codecs whose frames the scan does not read.
std::optional<TFrameSyntax> SyntaxOf(TCodec codec) {
  switch (codec) {
    case TCodec::adts:
      return TFrameSyntax::adts;
    case TCodec::mpegAudio:
      return TFrameSyntax::mpegAudio;
    case TCodec::ac3:
      return TFrameSyntax::ac3;
    case TCodec::dts:
      return TFrameSyntax::dts;
    case TCodec::latm:
      return TFrameSyntax::latm;
    case TCodec::trueHd:
      return TFrameSyntax::trueHd;
    case TCodec::opus:
      return TFrameSyntax::opus;
    default:
      return std::nullopt;
  }
}

// A timestamp of 90 kHz ticks, 33 bits wide.
constexpr std::uint64_t TimestampTicks = std::uint64_t{1} << 33;
constexpr double TicksPerSecond = 90000;
// A step forward of more than this is a new timeline, not a pause: ffmpeg closes such a
// gap in a transport stream too (its discontinuity threshold).
constexpr std::uint64_t MaxStepTicks = 10 * 90000;

// The time a stream's timestamps cover. A step back or a jump far forward (a restart of its
// encoder, a splice) begins a new piece, and the pieces add up: one timeline that restarts
// at 0 covers the time of both, never a negative or a huge span. Each piece plays for the
// span of its stamps and one step more, the last stamp's share.
struct TTimeline {
  bool timed = false;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t stamps = 0;  // in the piece being read
  double closed = 0;         // seconds of the pieces before it
  // The seconds of the audio frames read since the last timestamp: how long the last packet
  // plays. An audio packet holds as many frames as the muxer put in it, so the mean step
  // between packets would overstate a short last one in every piece.
  double tail = 0;

  double PieceSeconds() const {
    const auto span = static_cast<double>(last - first) / TicksPerSecond;
    if (tail > 0) return span + tail;
    if (stamps < 2) return 0;
    return span + span / static_cast<double>(stamps - 1);
  }

  void Add(std::uint64_t stamp) {
    const std::uint64_t step = (stamp + TimestampTicks - last) % TimestampTicks;
    if (timed && step == 0) return;
    if (!timed || step > MaxStepTicks) {
      if (timed) closed += PieceSeconds();
      timed = true;
      first = last = stamp;
      stamps = 1;
      tail = 0;
      return;
    }
    // Kept unwrapped, so that a piece may run past the 33-bit wrap.
    last += step;
    ++stamps;
    tail = 0;
  }

  double Seconds() const { return closed + (timed ? PieceSeconds() : 0); }
};

// The decoding timestamp of a PES packet (its presentation one when it has no other); the
// header holds them after its flags, 33 bits in five bytes each.
std::optional<std::uint64_t> PesTimestamp(const unsigned char* pes, std::size_t length) {
  if (length < 14) return std::nullopt;
  const unsigned flags = pes[7] >> 6;
  const auto read = [pes](std::size_t at) {
    const auto byte = [pes, at](std::size_t i) { return std::uint64_t{pes[at + i]}; };
    return ((byte(0) >> 1 & 7) << 30) | (byte(1) << 22) | ((byte(2) >> 1) << 15) | (byte(3) << 7) |
           (byte(4) >> 1);
  };
  if (flags == 3 && length >= 19) return read(14);
  if (flags == 2 || flags == 3) return read(9);
  return std::nullopt;
}

// A table section gathered from the packets of one PID.
struct TSection {
  std::string bytes;
  bool gathering = false;
};

// Audio whose frames the scan follows: one frame after another across the stream's PES
// packets, so that a header is read only where a frame begins. A PES packet that says it
// begins with a frame (data alignment) starts the chain there; anywhere else the chain is
// found by a run of ChainFrames headers, each where the one before ended.
constexpr int ChainFrames = 3;
// The bytes searched for a chain at most: three of the longest frames (DTS, 16 KB) fit.
constexpr std::size_t MaxHunt = std::size_t{64} << 10;

// Seconds of 90 kHz clock.
constexpr double ClockRate = 90000;
// The step from one PES packet's timestamp to the next of its stream that counts as time
// the stream plays; a longer step or one back is a jump of its timeline, which adds nothing.
constexpr std::uint64_t MaxStep = 135000;
constexpr std::uint64_t TimestampMask = (std::uint64_t{1} << 33) - 1;
// Seconds another stream of its kind may play while a stream carries nothing and then goes
// on: interleaved languages alternate far faster; a pause this long is a splice (an ad on
// PIDs of its own) that a container would hold as a track with a hole in it.
constexpr double MaxPause = 3;

struct TStream {
  unsigned pid = 0;
  TDeclared declared;
  bool redeclared = false;  // a table named another codec for it since
  bool data = false;        // starts packets of its own
  std::uint64_t firstPes = NoPacket;
  std::uint64_t lastPes = NoPacket;
  unsigned streamId = 0;     // of its first PES packet
  std::uint64_t format = 0;  // of the first audio frame read; 0: none read
  bool formatChanged = false;
  std::uint64_t pesPackets = 0;  // begun with a header: a frame of video, frames of audio
  TTimeline timeline;
  // The same from the first packet its sender marked a random access point (a keyframe):
  // ffmpeg's stream copy leaves out the pictures before a video stream's first keyframe,
  // which no player could show anyway.
  bool keyed = false;
  std::uint64_t pesFromKey = 0;
  TTimeline fromKey;
  // The header of the PES packet begun last, while it spans packets; `inHead` until it is
  // whole.
  std::string pesHead;
  bool inHead = false;
  bool framesFollow = false;  // its payload carries frames the scan reads
  // The length its PES packet begun last declares (0: unbounded, as video's mostly is) and
  // the bytes of it after the length field come so far.
  std::uint64_t pesLength = 0;
  std::uint64_t pesBytes = 0;
  // The chain of audio frames: whether it is followed, the bytes of the frame begun last still
  // to come, the head of the next frame while it spans packets, and the bytes searched for a
  // chain while none is followed.
  bool chained = false;
  std::uint64_t skip = 0;
  std::string frameHead;
  std::string hunt;
  // The timestamp of its last PES packet that had one, and the seconds it has played.
  bool timed = false;
  std::uint64_t timestamp = 0;
  double played = 0;
};

// What one stream did while another of its kind went without data.
struct TPause {
  double before = 0;     // seconds the other had played when this one began
  double sinceLast = 0;  // seconds the other has played since this one's last PES packet
};

// The stream ids of PES packets without the optional header (program stream map, padding,
// private stream 2, ECM, EMM, directory, DSM-CC, H.222.1 E): they carry no audio frames.
bool PlainPes(unsigned id) {
  return id == 0xBC || id == 0xBE || id == 0xBF || id == 0xF0 || id == 0xF1 || id == 0xF2 ||
         id == 0xF8 || id == 0xFF;
}

class TScan {
 public:
  TScan() : streams_(PidCount), tables_(PidCount) { tables_[PatPid] = TTable::pat; }

  TStream& StreamOf(unsigned pid) {
    if (!streams_[pid]) {
      streams_[pid] = std::make_unique<TStream>();
      streams_[pid]->pid = pid;
    }
    return *streams_[pid];
  }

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
    std::size_t length = PacketSize - at;
    if (tables_[pid] != TTable::none) {
      Gather(sections_[pid], pid, payload, length, start);
      return;
    }
    TStream& stream = StreamOf(pid);
    if (start) {
      stream.data = true;
      stream.inHead = false;
      stream.framesFollow = false;
      if (length < 4 || payload[0] != 0 || payload[1] != 0 || payload[2] != 1) {
        LoseChain(stream);
        return;
      }
      // The random access indicator of the adaptation field.
      stream.keyed =
          stream.keyed || ((control & 2u) != 0 && packet[4] > 0 && (packet[5] & 0x40) != 0);
      PesStart(pid, stream, payload[3], offset);
      stream.pesLength = length >= 6 ? (unsigned{payload[4]} << 8) | payload[5] : 0;
      stream.pesBytes = length >= 6 ? length - 6 : 0;
      if (PlainPes(payload[3])) return;
      stream.inHead = true;
      stream.pesHead.clear();
    }
    if (!start) stream.pesBytes += length;
    if (stream.inHead) {
      const std::size_t used = GatherHead(stream, payload, length);
      payload += used;
      length -= used;
    }
    if (stream.framesFollow) Frames(stream, payload, length);
  }

  // What the recording of `size` bytes holds; `cut`: its last packet is torn.
  TRecordingScan Result(std::uint64_t size, bool cut) const {
    TRecordingScan scan;
    scan.container = TContainer::transportStream;
    scan.wholeBytes = WholeBytes(size, cut);
    // A conversion that reads less holds only what came before.
    const bool shortened = scan.wholeBytes < size;
    const auto unfaithful = [&scan](TUnfaithful why, unsigned pid) {
      MarkUnfaithful(scan, why, pid);
    };
    for (unsigned pid = 0; pid < PidCount; ++pid) {
      if (!streams_[pid]) continue;
      const TStream& stream = *streams_[pid];
      if (!stream.data) continue;
      const TCodec codec = Placed(stream);
      if (codec == TCodec::unknown) unfaithful(TUnfaithful::unknownStream, pid);
      if (codec != TCodec::video && !IsAudio(codec)) continue;
      // A declared stream that never starts a PES packet gives ffmpeg nothing to write.
      if (stream.firstPes == NoPacket) continue;
      if (stream.redeclared) unfaithful(TUnfaithful::codecChange, pid);
      if (IsAudio(codec) && stream.format == 0) unfaithful(TUnfaithful::unreadableAudio, pid);
      if (stream.formatChanged) unfaithful(TUnfaithful::audioChange, pid);
      const bool fromKey = Picture(stream) && stream.keyed;
      std::uint64_t frames = fromKey ? stream.pesFromKey : stream.pesPackets;
      double seconds = fromKey ? stream.fromKey.Seconds() : stream.timeline.Seconds();
      if (shortened) {
        const auto before = atRest_.find(pid);
        const THeld held = before == atRest_.end() ? THeld{} : before->second;
        frames = fromKey ? held.pesFromKey : held.pesPackets;
        seconds = fromKey ? held.fromKey.Seconds() : held.timeline.Seconds();
      }
      scan.streams.push_back({pid, IsAudio(codec) ? TStreamKind::audio : TStreamKind::video,
                              stream.firstPes, MediaCodec(codec), frames, seconds});
    }
    // Streams of one kind that take turns (new PIDs after a splice, or an ad on PIDs of its
    // own and then the content back on its own): a container holds them as tracks side by
    // side, of which players play one, with a hole or another part's time in it.
    if (spliced_ != 0) unfaithful(TUnfaithful::streamsReplaced, spliced_);
    for (const TRecordedStream& earlier : scan.streams) {
      for (const TRecordedStream& later : scan.streams) {
        if (earlier.kind != later.kind || earlier.pid == later.pid) continue;
        // The later one began once the earlier had played a while, and the earlier one
        // stopped while the later played on.
        const auto began = pauses_.find(Pair(later.pid, earlier.pid));
        const auto stopped = pauses_.find(Pair(earlier.pid, later.pid));
        const bool handedOver = began != pauses_.end() && stopped != pauses_.end() &&
                                began->second.before >= MaxPause &&
                                stopped->second.sinceLast >= MaxPause;
        if (streams_[earlier.pid]->lastPes < later.firstPacket || handedOver) {
          unfaithful(TUnfaithful::streamsReplaced, later.pid);
        }
      }
    }
    std::sort(scan.streams.begin(), scan.streams.end(),
              [](const auto& a, const auto& b) { return a.firstPacket < b.firstPacket; });
    if (scan.streams.empty()) unfaithful(TUnfaithful::noMedia, 0);
    return scan;
  }

  enum class TTable : unsigned char { none, pat, pmt };

  static std::uint32_t Pair(unsigned pid, unsigned other) { return (pid << 16) | other; }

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

  static bool Picture(const TStream& stream) { return Placed(stream) == TCodec::video; }
  static bool Carries(const TStream& stream) { return Picture(stream) || IsAudio(Placed(stream)); }

  // Where the recording's whole frames end, for a file of `size` bytes whose last packet is
  // `cut` or not: the end when nothing in it is torn (a stream that ended by itself loses
  // nothing), else the last place at which no stream was in the middle of a PES packet or
  // of a frame. A transport stream has no other mark of where a video frame ends than the
  // next one's start, so a torn end costs the last video frame with it.
  std::uint64_t WholeBytes(std::uint64_t size, bool cut) const {
    bool torn = cut;
    for (const unsigned pid : started_) {
      if (!Picture(*streams_[pid]) && !AtRest(*streams_[pid])) torn = true;
    }
    return torn && lastRest_ != NoPacket ? lastRest_ : size;
  }

 private:
  // Whether an audio stream has ended its PES packet (by its declared length) and its frame
  // (by the chain).
  static bool AtRest(const TStream& stream) {
    if (stream.pesLength != 0 && stream.pesBytes < stream.pesLength) return false;
    if (stream.chained && stream.skip != 0) return false;
    // The head gathered of a frame shorter than a head is a whole frame, or torn.
    const auto* head = reinterpret_cast<const unsigned char*>(stream.frameHead.data());
    const std::optional<TFrameSyntax> syntax = SyntaxOf(Placed(stream));
    if (stream.chained && !stream.frameHead.empty() && syntax &&
        ReadAudioFrame(*syntax, head, stream.frameHead.size()).length != stream.frameHead.size()) {
      return false;
    }
    return stream.pesLength != 0 || stream.chained;
  }

  // A PES packet begins: the place before it is one to end a conversion at when every other
  // stream is between its PES packets and its frames there. Of video, only the stream that
  // begins a new one here is known to be.
  void NoteRest(unsigned pid, const TStream& stream, std::uint64_t offset) {
    if (!Carries(stream)) return;
    if (!Picture(stream) && stream.firstPes != NoPacket && !AtRest(stream)) return;
    for (const unsigned other : started_) {
      if (other == pid) continue;
      if (Picture(*streams_[other]) || !AtRest(*streams_[other])) return;
    }
    lastRest_ = offset;
    for (const unsigned other : started_) {
      const TStream& held = *streams_[other];
      atRest_[other] = {held.pesPackets, held.timeline, held.pesFromKey, held.fromKey};
    }
  }

  void PesStart(unsigned pid, TStream& stream, unsigned id, std::uint64_t offset) {
    NoteRest(pid, stream, offset);
    if (!PlainPes(id)) stream.pesPackets += 1;
    if (!PlainPes(id) && stream.keyed) stream.pesFromKey += 1;
    if (stream.firstPes == NoPacket) {
      stream.firstPes = offset;
      stream.streamId = id;
      stream.lastPes = offset;
      if (!Carries(stream)) return;
      // How long each stream of its kind has played before it began.
      for (const unsigned other : started_) {
        if (Picture(*streams_[other]) == Picture(stream)) {
          pauses_[Pair(pid, other)].before = streams_[other]->played;
        }
      }
      started_.push_back(pid);
    } else {
      // A stream that goes on after another of its kind played for a while without it.
      for (const unsigned other : started_) {
        const auto pause = pauses_.find(Pair(pid, other));
        if (pause == pauses_.end()) continue;
        if (pause->second.sinceLast >= MaxPause && spliced_ == 0) spliced_ = pid;
        pause->second.sinceLast = 0;
      }
    }
    stream.lastPes = offset;
  }

  // Takes the PES header from the payload; answers how many bytes of it were the header's.
  std::size_t GatherHead(TStream& stream, const unsigned char* payload, std::size_t length) {
    std::size_t used = 0;
    for (;;) {
      const std::size_t want = stream.pesHead.size() < 9
                                   ? 9
                                   : 9 + std::size_t{static_cast<unsigned char>(stream.pesHead[8])};
      const std::size_t take = std::min(want - stream.pesHead.size(), length - used);
      stream.pesHead.append(reinterpret_cast<const char*>(payload + used), take);
      used += take;
      if (stream.pesHead.size() < want) return used;
      if (want > 9 || stream.pesHead[8] == 0) break;
    }
    stream.inHead = false;
    PesHeader(stream, reinterpret_cast<const unsigned char*>(stream.pesHead.data()),
              stream.pesHead.size());
    return used;
  }

  // The header of a PES packet: its timestamp, and whether it says a frame begins it.
  void PesHeader(TStream& stream, const unsigned char* head, std::size_t length) {
    if (const std::optional<std::uint64_t> stamp = PesTimestamp(head, length)) {
      stream.timeline.Add(*stamp);
      if (stream.keyed) stream.fromKey.Add(*stamp);
      Timestamp(stream, *stamp);
    }
    stream.framesFollow = IsAudio(Placed(stream)) && SyntaxOf(Placed(stream)).has_value();
    if (stream.framesFollow && (head[6] & 0x04u) != 0) {
      stream.chained = true;
      stream.skip = 0;
      stream.frameHead.clear();
      stream.hunt.clear();
    }
  }

  // The time a stream plays, counted for every other of its kind that carries nothing now.
  void Timestamp(TStream& stream, std::uint64_t timestamp) {
    const std::uint64_t step = (timestamp - stream.timestamp) & TimestampMask;
    const double seconds =
        stream.timed && step > 0 && step <= MaxStep ? static_cast<double>(step) / ClockRate : 0;
    stream.timed = true;
    stream.timestamp = timestamp;
    if (seconds == 0 || !Carries(stream)) return;
    stream.played += seconds;
    for (const unsigned other : started_) {
      if (other != stream.pid && Picture(*streams_[other]) == Picture(stream)) {
        pauses_[Pair(other, stream.pid)].sinceLast += seconds;
      }
    }
  }

  static void LoseChain(TStream& stream) {
    stream.chained = false;
    stream.skip = 0;
    stream.frameHead.clear();
  }

  // Payload bytes of an audio stream: the frames followed one after another, or searched.
  void Frames(TStream& stream, const unsigned char* bytes, std::size_t length) {
    const std::optional<TFrameSyntax> found = SyntaxOf(Placed(stream));
    if (!found) return;  // not a stream whose frames are read
    const TFrameSyntax syntax = *found;
    while (length > 0) {
      if (!stream.chained) {
        Hunt(stream, syntax, bytes, length);
        return;
      }
      if (stream.skip > 0) {
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(stream.skip, length));
        stream.skip -= take;
        bytes += take;
        length -= take;
        continue;
      }
      const std::size_t take = std::min(AudioFrameHeadBytes - stream.frameHead.size(), length);
      stream.frameHead.append(reinterpret_cast<const char*>(bytes), take);
      bytes += take;
      length -= take;
      while (stream.chained && stream.frameHead.size() >= AudioFrameHeadBytes) {
        const auto* head = reinterpret_cast<const unsigned char*>(stream.frameHead.data());
        const TAudioFrame frame = ReadAudioFrame(syntax, head, stream.frameHead.size());
        if (frame.length == 0) {
          // The chain broke (a lost packet, a cut): what is left is searched again.
          std::string rest = std::move(stream.frameHead);
          LoseChain(stream);
          Hunt(stream, syntax, reinterpret_cast<const unsigned char*>(rest.data()), rest.size());
          break;
        }
        Note(stream, frame.format);
        if (frame.samples > 0 && frame.rate > 0) {
          stream.timeline.tail += static_cast<double>(frame.samples) / frame.rate;
        }
        if (frame.length >= stream.frameHead.size()) {
          stream.skip = frame.length - stream.frameHead.size();
          stream.frameHead.clear();
        } else {
          stream.frameHead.erase(0, frame.length);
        }
      }
    }
  }

  // Whether ChainFrames frame headers run from `at` on, each where the one before ended;
  // nothing when the bytes at hand end before that can be told.
  static std::optional<bool> ChainAt(TFrameSyntax syntax, const std::string& bytes,
                                     std::size_t at) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    for (int frames = 0; frames < ChainFrames; ++frames) {
      if (at + AudioFrameHeadBytes > bytes.size()) return std::nullopt;
      const std::size_t length = ReadAudioFrame(syntax, data + at, bytes.size() - at).length;
      if (length == 0) return false;
      at += length;
    }
    return true;
  }

  // Searches the stream's bytes for a chain of frames; once found, it is followed from its
  // first frame, and what came before it is dropped.
  void Hunt(TStream& stream, TFrameSyntax syntax, const unsigned char* bytes, std::size_t length) {
    std::string& hunt = stream.hunt;
    hunt.append(reinterpret_cast<const char*>(bytes), length);
    for (std::size_t at = 0; at < hunt.size(); ++at) {
      const std::optional<bool> chain = ChainAt(syntax, hunt, at);
      if (chain && !*chain) continue;
      hunt.erase(0, at);
      if (!chain) break;
      const std::string found = std::move(hunt);
      hunt.clear();
      stream.chained = true;
      Frames(stream, reinterpret_cast<const unsigned char*>(found.data()), found.size());
      return;
    }
    if (hunt.size() > MaxHunt) hunt.erase(0, hunt.size() - MaxHunt);
  }

  // Notes the format of a frame read where a frame begins.
  static void Note(TStream& stream, std::uint64_t format) {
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
        TStream& stream = StreamOf(id);
        const TDeclared declared = Declared(bytes[at], bytes + at + 5, described);
        if (tables_[id] == TTable::none && declared != stream.declared) {
          stream.redeclared = stream.redeclared || stream.declared.codec != TCodec::none;
          stream.declared = declared;
        }
        at += 5 + described;
      }
    }
  }

  // By PID, made when a PID is first seen: most of the 8192 never are.
  std::vector<std::unique_ptr<TStream>> streams_;
  std::vector<TTable> tables_;
  std::unordered_map<unsigned, TSection> sections_;
  // The PIDs with PES packets, in the order they began, and what each did while another of
  // its kind carried nothing (by the pair of their PIDs).
  std::vector<unsigned> started_;
  std::unordered_map<std::uint32_t, TPause> pauses_;
  unsigned spliced_ = 0;               // the first stream that went on after a pause
  std::uint64_t lastRest_ = NoPacket;  // the last place no stream was in the middle of
  // What each stream had held up to there.
  struct THeld {
    std::uint64_t pesPackets = 0;
    TTimeline timeline;
    std::uint64_t pesFromKey = 0;
    TTimeline fromKey;
  };
  std::unordered_map<unsigned, THeld> atRest_;
};

// Packets whose sync bytes must follow one found out of step before it is taken for a packet:
// a 0x47 inside other data is no packet.
constexpr std::size_t SyncRun = 4;

// Whether a packet begins at `at`: its sync byte and those of the packets after it, as far as
// the bytes read reach (the last packets of the file have fewer after them).
bool SyncRunsFrom(const unsigned char* bytes, std::size_t at, std::size_t used) {
  for (std::size_t k = 0; k < SyncRun && at + k * PacketSize < used; ++k) {
    if (bytes[at + k * PacketSize] != SyncByte) return false;
  }
  return true;
}

TRecordingScan ScanTransportStream(const UniqueFd& file, const std::string& path,
                                   TRecordingEnd end) {
  TScan scan;
  std::vector<unsigned char> buffer(PacketsPerRead * PacketSize);
  std::uint64_t bufferOffset = 0;  // of buffer[0] in the file
  std::size_t used = 0;
  bool inStep = true;
  bool cut = false;  // the file ends inside a packet
  for (;;) {
    const ssize_t got = ::pread(file.Get(), buffer.data() + used, buffer.size() - used,
                                static_cast<off_t>(bufferOffset + used));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path);
    used += static_cast<std::size_t>(got);
    const bool last = got == 0;
    std::size_t at = 0;
    // Out of step (a cut or damaged stretch), a packet is taken again only where the sync
    // bytes run for SyncRun packets; the run is looked at once it is all in the buffer.
    const std::size_t lookahead = last ? PacketSize : SyncRun * PacketSize;
    while (used - at >= lookahead) {
      if (inStep ? buffer[at] != SyncByte : !SyncRunsFrom(buffer.data(), at, used)) {
        inStep = false;
        ++at;
        continue;
      }
      inStep = true;
      scan.Packet(buffer.data() + at, bufferOffset + at);
      at += PacketSize;
    }
    if (last) {
      cut = used > at;
      break;
    }
    std::memmove(buffer.data(), buffer.data() + at, used - at);
    bufferOffset += at;
    used -= at;
  }
  return scan.Result(bufferOffset + used, cut || end == TRecordingEnd::stopped);
}

// Bytes of the head that tell the container.
constexpr std::size_t HeadBytes = SyncRun * PacketSize;

// A transport stream begins with a packet and goes on with one every 188 bytes; an ISO base
// media file with a box of a type that begins one (a recording of fMP4 HLS: its init
// segment, or a fragment's); Matroska with its EBML header.
TContainer Recognised(const unsigned char* head, std::size_t length) {
  if (length >= PacketSize && SyncRunsFrom(head, 0, length - (length % PacketSize))) {
    return TContainer::transportStream;
  }
  if (length >= 4 && head[0] == 0x1A && head[1] == 0x45 && head[2] == 0xDF && head[3] == 0xA3) {
    return TContainer::matroska;
  }
  if (length >= 8) {
    const std::uint64_t size = (std::uint64_t{head[0]} << 24) | (std::uint64_t{head[1]} << 16) |
                               (std::uint64_t{head[2]} << 8) | head[3];
    const std::string_view type(reinterpret_cast<const char*>(head) + 4, 4);
    for (const std::string_view first : {"ftyp", "styp", "moov", "moof", "sidx", "emsg", "prft"}) {
      if (type == first && (size == 1 || size >= 8)) return TContainer::fragmentedMp4;
    }
  }
  return TContainer::unknown;
}

}  // namespace

void MarkUnfaithful(TRecordingScan& scan, TUnfaithful why, unsigned pid) {
  if (scan.unfaithful != TUnfaithful::none) return;
  scan.unfaithful = why;
  scan.unfaithfulPid = pid;
}

TRecordingScan ScanRecording(const std::string& path, TRecordingEnd end) {
  const UniqueFd file = OpenForReading(path);
  std::array<unsigned char, HeadBytes> head{};
  std::size_t length = 0;
  while (length < head.size()) {
    const ssize_t got =
        ::pread(file.Get(), head.data() + length, head.size() - length, static_cast<off_t>(length));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path);
    if (got == 0) break;
    length += static_cast<std::size_t>(got);
  }
  switch (Recognised(head.data(), length)) {
    case TContainer::transportStream:
      return ScanTransportStream(file, path, end);
    case TContainer::fragmentedMp4:
      return ScanFragmentedMp4(path);
    case TContainer::matroska:
      return ScanMatroskaRecording(path);
    case TContainer::elementaryAudio:
    case TContainer::unknown:
      break;
  }
  // Elementary audio (packed-audio HLS) is told by a chain of frame headers, before a
  // recording is given up as unknown.
  if (std::optional<TRecordingScan> audio = ScanElementaryAudio(file.Get(), path)) return *audio;
  TRecordingScan unknown;
  unknown.unfaithful = TUnfaithful::unknownContainer;
  return unknown;
}
