#include "engine/ElementaryAudio.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <initializer_list>
#include <system_error>
#include <vector>

namespace {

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

// Each field that a player needs to be the same from start to end, a byte each, behind a
// number of the syntax.
std::uint64_t Pack(std::initializer_list<unsigned> fields) {
  std::uint64_t packed = 1;
  for (const unsigned field : fields) packed = (packed << 8) | (field & 0xFFu);
  return packed;
}

constexpr std::array<unsigned, 13> AdtsRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                22050, 16000, 12000, 11025, 8000,  7350};

// ADTS: the profile, the sampling frequency and the channel configuration. The ID bit (MPEG-2
// or MPEG-4) is left out: a container takes neither, and muxers set it either way.
TAudioFrame AdtsFrame(const unsigned char* frame) {
  TBits bits(frame);
  if (bits.Read(12) != 0xFFF) return {};
  bits.Skip(1);
  if (bits.Read(2) != 0) return {};  // the layer, always 0
  bits.Skip(1);
  const unsigned profile = bits.Read(2);
  const unsigned rate = bits.Read(4);
  bits.Skip(1);
  const unsigned channels = bits.Read(3);
  bits.Skip(4);
  const unsigned length = bits.Read(13);
  bits.Skip(11);
  const unsigned blocks = bits.Read(2) + 1;
  if (rate >= AdtsRates.size() || length < 7) return {};
  return {length, Pack({1, profile, rate, channels}), 1024 * blocks, AdtsRates[rate]};
}

// Kilobits a second by layer (I, II, III) for MPEG-1, then for MPEG-2 and 2.5.
constexpr std::array<std::array<unsigned short, 15>, 3> Mpeg1Bitrates = {{
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
}};
constexpr std::array<std::array<unsigned short, 15>, 2> Mpeg2Bitrates = {{
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
}};
constexpr std::array<unsigned, 3> Mpeg1Rates = {44100, 48000, 32000};

// MPEG audio: version, layer, sampling frequency, and mono or not (the stereo modes may
// change from frame to frame). A free-format frame (no bit rate) tells no length.
TAudioFrame MpegAudioFrame(const unsigned char* frame) {
  TBits bits(frame);
  if (bits.Read(11) != 0x7FF) return {};
  const unsigned version = bits.Read(2);  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
  const unsigned layerBits = bits.Read(2);
  bits.Skip(1);
  const unsigned bitrateIndex = bits.Read(4);
  const unsigned rateIndex = bits.Read(2);
  const unsigned padding = bits.Read(1);
  bits.Skip(1);
  const unsigned mono = bits.Read(2) == 3 ? 1 : 0;
  if (version == 1 || layerBits == 0 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3) {
    return {};
  }
  const unsigned layer = 4 - layerBits;  // 1, 2 or 3
  const unsigned rate = Mpeg1Rates[rateIndex] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
  const unsigned kbps = version == 3 ? Mpeg1Bitrates[layer - 1][bitrateIndex]
                                     : Mpeg2Bitrates[layer == 1 ? 0 : 1][bitrateIndex];
  const unsigned long bits1000 = kbps * 1000ul;
  std::size_t length = 0;
  unsigned samples = 1152;
  if (layer == 1) {
    length = (12 * bits1000 / rate + padding) * 4;
    samples = 384;
  } else if (layer == 3 && version != 3) {
    length = 72 * bits1000 / rate + padding;
    samples = 576;
  } else {
    length = 144 * bits1000 / rate + padding;
  }
  return {length, Pack({2, version, layerBits, rateIndex, mono}), samples, rate};
}

constexpr std::array<unsigned short, 19> Ac3Bitrates = {
    32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640};
constexpr std::array<unsigned, 3> Ac3Rates = {48000, 44100, 32000};

// AC-3 and E-AC-3: one syntax. Of E-AC-3 only an independent stream's first substream speaks
// for the whole and counts the time; the substreams after it belong to its frame.
TAudioFrame Ac3Frame(const unsigned char* frame) {
  TBits bits(frame);
  if (bits.Read(16) != 0x0B77) return {};
  const unsigned bsid = frame[5] >> 3;
  if (bsid <= 10) {
    bits.Skip(16);  // crc1
    const unsigned rate = bits.Read(2);
    const unsigned sizeCode = bits.Read(6);
    bits.Skip(5 + 3);
    const unsigned mode = bits.Read(3);
    if ((mode & 1u) != 0 && mode != 1) bits.Skip(2);
    if ((mode & 4u) != 0) bits.Skip(2);
    if (mode == 2) bits.Skip(2);
    const unsigned lfe = bits.Read(1);
    if (rate >= 3 || sizeCode >= 2 * Ac3Bitrates.size()) return {};
    const unsigned kbps = Ac3Bitrates[sizeCode / 2];
    std::size_t words = 2 * kbps;
    if (rate == 1) words = kbps * 1000 * 1536 / (44100 * 16) + (sizeCode & 1u);
    if (rate == 2) words = 3 * kbps;
    return {2 * words, Pack({3, 0, rate, mode, lfe}), 1536, Ac3Rates[rate]};
  }
  if (bsid > 16) return {};
  const unsigned type = bits.Read(2);
  const unsigned substream = bits.Read(3);
  const std::size_t length = 2 * (std::size_t{bits.Read(11)} + 1);
  unsigned rate = bits.Read(2);
  const unsigned reduced = bits.Read(2);
  const unsigned mode = bits.Read(3);
  const unsigned lfe = bits.Read(1);
  if (type == 3) return {};
  if (type == 1 || substream != 0) return {length};
  constexpr std::array<unsigned, 4> Blocks = {1, 2, 3, 6};
  const unsigned blocks = rate == 3 ? 6 : Blocks[reduced];
  constexpr std::array<unsigned, 6> Rates = {48000, 44100, 32000, 24000, 22050, 16000};
  if (rate == 3) {
    if (reduced == 3) return {};
    rate = 3 + reduced;
  }
  return {length, Pack({3, 1, rate, mode, lfe}), 256 * blocks, Rates[rate]};
}

TAudioFrame DtsFrame(const unsigned char* frame) {
  TBits bits(frame);
  const unsigned sync = bits.Read(32);
  if (sync == 0x64582025) {
    // A DTS-HD substream that extends the core frame before it.
    bits.Skip(8 + 2);
    const bool wide = bits.Read(1) != 0;
    bits.Skip(wide ? 12 : 8);
    return {std::size_t{bits.Read(wide ? 20 : 16)} + 1};
  }
  if (sync != 0x7FFE8001) return {};
  bits.Skip(1 + 5 + 1);
  const unsigned blocks = bits.Read(7) + 1;
  const std::size_t length = std::size_t{bits.Read(14)} + 1;
  const unsigned mode = bits.Read(6);
  const unsigned rate = bits.Read(4);
  bits.Skip(5 + 1 + 1 + 1 + 1 + 1 + 3 + 1 + 1);
  const unsigned lfe = bits.Read(2);
  constexpr std::array<unsigned, 16> Rates = {0,     8000, 16000, 32000, 0,     0,     11025, 22050,
                                              44100, 0,    0,     12000, 24000, 48000, 0,     0};
  if (length < 96) return {};
  return {length, Pack({4, mode, rate, lfe}), 32 * blocks, Rates[rate]};
}

// A LOAS frame: its length, and when its mux element carries its configuration (version
// 0), the object type, the sampling frequency and the channels of the audio it holds.
TAudioFrame LatmFrame(const unsigned char* frame) {
  TBits bits(frame);
  if (bits.Read(11) != 0x2B7) return {};
  const std::size_t length = 3 + std::size_t{bits.Read(13)};
  TAudioFrame read{length, 0, 1024, 0};
  if (bits.Read(1) != 0 || bits.Read(1) != 0) return read;
  bits.Skip(1 + 6 + 4 + 3);
  unsigned type = bits.Read(5);
  if (type == 31) type = 32 + bits.Read(6);
  const unsigned rate = bits.Read(4);
  const unsigned frequency = rate == 15 ? bits.Read(24) : 0;  // given in hertz
  const unsigned channels = bits.Read(4);
  read.format = Pack({5, type, rate, frequency >> 16, frequency >> 8, frequency, channels});
  read.rate = rate < AdtsRates.size() ? AdtsRates[rate] : frequency;
  return read;
}

// An access unit: its length in 16-bit words; only one with a major sync describes the
// stream, by its format word.
TAudioFrame TrueHdFrame(const unsigned char* frame) {
  const std::size_t length = 2 * (((frame[0] & 0x0Fu) << 8) | frame[1]);
  if (length < 4) return {};
  TBits bits(frame + 4);
  if (bits.Read(32) != 0xF8726FBA) return {length};
  const unsigned code = frame[8] >> 4;
  const unsigned rate = ((code & 8u) != 0 ? 44100u : 48000u) << (code & 7u);
  return {length, Pack({6, frame[8], frame[9], frame[10], frame[11]}), 40u << (code & 7u), rate};
}

// The control header of Opus in a transport stream and the packet behind it, whose first
// byte tells how long it plays. The channels are the table's.
TAudioFrame OpusFrame(const unsigned char* frame, std::size_t available) {
  TBits bits(frame);
  if (bits.Read(11) != 0x3FF) return {};
  const bool startTrim = bits.Read(1) != 0;
  const bool endTrim = bits.Read(1) != 0;
  const bool extension = bits.Read(1) != 0;
  std::size_t at = 2;
  std::size_t size = 0;
  for (; at < available && frame[at] == 0xFF; ++at) size += 255;
  if (at >= available) return {};
  size += frame[at++];
  at += (startTrim ? 2 : 0) + (endTrim ? 2 : 0);
  if (extension) at += at < available ? 1 + std::size_t{frame[at]} : available;
  TAudioFrame read{at + size, Pack({7}), 0, 48000};
  if (at < available && size > 0) {
    const unsigned toc = frame[at];
    const unsigned config = toc >> 3;
    // Tenths of a millisecond of one Opus frame.
    unsigned tenths = 0;
    if (config < 12) tenths = std::array<unsigned, 4>{100, 200, 400, 600}[config % 4];
    if (config >= 12 && config < 16) tenths = config % 2 == 0 ? 100 : 200;
    if (config >= 16) tenths = std::array<unsigned, 4>{25, 50, 100, 200}[config % 4];
    unsigned count = (toc & 3u) == 0 ? 1 : 2;
    if ((toc & 3u) == 3) count = at + 1 < available ? frame[at + 1] & 0x3Fu : 0;
    read.samples = tenths * count * 48 / 10;
  }
  return read;
}

// ---- Elementary audio --------------------------------------------------------------------

constexpr std::size_t ReadBytes = std::size_t{64} << 10;
// Frames in a row, each where the one before ended, before a file counts as elementary audio
// (fewer when the file ends sooner).
constexpr int ChainFrames = 3;

// The syntaxes packed audio comes in.
constexpr std::array<TFrameSyntax, 3> PackedSyntaxes = {TFrameSyntax::adts, TFrameSyntax::mpegAudio,
                                                        TFrameSyntax::ac3};

TMediaCodec PackedCodec(TFrameSyntax syntax) {
  if (syntax == TFrameSyntax::adts) return TMediaCodec::aac;
  return syntax == TFrameSyntax::mpegAudio ? TMediaCodec::mpegAudio : TMediaCodec::ac3;
}

// The length of the ID3v2 tag that begins at `bytes` (10 of them at hand), 0 when none does.
std::size_t Id3Length(const unsigned char* bytes) {
  if (bytes[0] != 'I' || bytes[1] != 'D' || bytes[2] != '3' || bytes[3] == 0xFF ||
      bytes[4] == 0xFF) {
    return 0;
  }
  std::size_t size = 0;
  for (int i = 6; i < 10; ++i) {
    if ((bytes[i] & 0x80u) != 0) return 0;
    size = (size << 7) | bytes[i];
  }
  const bool footer = (bytes[5] & 0x10u) != 0;
  return 10 + size + (footer ? 10 : 0);
}

// The file, read forward through a window that always holds what a frame's head needs.
class TForwardReader {
 public:
  TForwardReader(int fd, const std::string& path) : fd_(fd), path_(path) {}

  // At least `count` bytes from `offset` on (fewer only at the end of the file), at Data();
  // `offset` never goes back before the last one asked for.
  std::size_t Fill(std::uint64_t offset, std::size_t count) {
    if (offset < begin_ || offset > begin_ + bytes_.size()) {
      begin_ = offset;
      bytes_.clear();
    } else if (offset - begin_ >= ReadBytes) {
      // What lies behind is dropped a read (64 KB) at a time, not at every frame.
      bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset - begin_));
      begin_ = offset;
    }
    at_ = static_cast<std::size_t>(offset - begin_);
    while (bytes_.size() - at_ < count && !ended_) {
      const std::size_t had = bytes_.size();
      bytes_.resize(had + ReadBytes);
      const ssize_t got =
          ::pread(fd_, bytes_.data() + had, ReadBytes, static_cast<off_t>(begin_ + had));
      if (got < 0 && errno == EINTR) {
        bytes_.resize(had);
        continue;
      }
      if (got < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path_);
      bytes_.resize(had + static_cast<std::size_t>(got));
      ended_ = got == 0;
    }
    return std::min(count, bytes_.size() - at_);
  }
  const unsigned char* Data() const { return bytes_.data() + at_; }
  // Whether the file ends before `offset`.
  bool Ends(std::uint64_t offset) const {
    struct stat info{};
    if (::fstat(fd_, &info) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot read " + path_);
    }
    return offset > static_cast<std::uint64_t>(info.st_size);
  }

 private:
  int fd_;
  const std::string& path_;
  std::vector<unsigned char> bytes_;
  std::uint64_t begin_ = 0;  // of bytes_[0] in the file
  std::size_t at_ = 0;       // of the place asked for last in bytes_
  bool ended_ = false;
};

// One step along the file: a tag, a frame, a frame cut off by the end, or neither.
enum class TStepKind { tag, frame, cut, end, neither };

struct TStep {
  TStepKind kind = TStepKind::neither;
  std::size_t length = 0;
  TFrameSyntax syntax = TFrameSyntax::adts;
  TAudioFrame frame;
};

TStep StepAt(TForwardReader& file, std::uint64_t offset) {
  const std::size_t at = file.Fill(offset, AudioFrameHeadBytes);
  if (at == 0) return {TStepKind::end};
  const unsigned char* bytes = file.Data();
  if (at >= 10 && Id3Length(bytes) != 0) {
    // A tag may be large (a picture): it is passed over, never read.
    const std::size_t length = Id3Length(bytes);
    return {file.Ends(offset + length) ? TStepKind::cut : TStepKind::tag, length};
  }
  for (const TFrameSyntax syntax : PackedSyntaxes) {
    const TAudioFrame frame = ReadAudioFrame(syntax, bytes, at);
    if (frame.length == 0) continue;
    const bool whole = file.Fill(offset, frame.length) == frame.length;
    return {whole ? TStepKind::frame : TStepKind::cut, frame.length, syntax, frame};
  }
  // Too few bytes for a frame's head: a frame torn by the end of the file.
  return {at < AudioFrameHeadBytes ? TStepKind::cut : TStepKind::neither};
}

// Whether the file begins with tags and a chain of frames.
bool BeginsWithFrames(TForwardReader& file) {
  std::uint64_t at = 0;
  for (int frames = 0; frames < ChainFrames;) {
    const TStep step = StepAt(file, at);
    if (step.kind == TStepKind::end || step.kind == TStepKind::cut) return frames > 0;
    if (step.kind == TStepKind::neither) return false;
    if (step.kind == TStepKind::frame) ++frames;
    at += step.length;
  }
  return true;
}

}  // namespace

TAudioFrame ReadAudioFrame(TFrameSyntax syntax, const unsigned char* bytes, std::size_t available) {
  if (available < AudioFrameHeadBytes) {
    // The last frame of a stream may be shorter than the head read: it counts when it ends
    // within the bytes at hand.
    std::array<unsigned char, AudioFrameHeadBytes> padded{};
    std::copy_n(bytes, available, padded.begin());
    const TAudioFrame frame = ReadAudioFrame(syntax, padded.data(), padded.size());
    return frame.length <= available ? frame : TAudioFrame{};
  }
  switch (syntax) {
    case TFrameSyntax::adts:
      return AdtsFrame(bytes);
    case TFrameSyntax::mpegAudio:
      return MpegAudioFrame(bytes);
    case TFrameSyntax::ac3:
      return Ac3Frame(bytes);
    case TFrameSyntax::dts:
      return DtsFrame(bytes);
    case TFrameSyntax::latm:
      return LatmFrame(bytes);
    case TFrameSyntax::trueHd:
      return TrueHdFrame(bytes);
    case TFrameSyntax::opus:
      return OpusFrame(bytes, available);
  }
  return {};
}

std::optional<TRecordingScan> ScanElementaryAudio(int fd, const std::string& path) {
  TForwardReader file(fd, path);
  if (!BeginsWithFrames(file)) return std::nullopt;
  TRecordingScan scan;
  scan.container = TContainer::elementaryAudio;
  TRecordedStream stream{.pid = 0, .kind = TStreamKind::audio};
  bool framed = false;
  bool tagInside = false;
  std::uint64_t format = 0;
  TFrameSyntax syntax = TFrameSyntax::adts;
  const auto unfaithful = [&scan](TUnfaithful why) {
    if (scan.unfaithful == TUnfaithful::none) scan.unfaithful = why;
  };
  std::uint64_t at = 0;
  for (;;) {
    const TStep step = StepAt(file, at);
    if (step.kind == TStepKind::end || step.kind == TStepKind::cut) break;
    if (step.kind == TStepKind::neither) {
      unfaithful(TUnfaithful::unreadableAudio);
      break;
    }
    at += step.length;
    scan.wholeBytes = at;
    if (step.kind == TStepKind::tag) {
      // ffmpeg's ADTS demuxer passes over the tag of every segment; its MPEG audio and AC-3
      // demuxers skip only the file's first and copy any later one into the frame before it.
      tagInside = tagInside || (framed && syntax != TFrameSyntax::adts);
      continue;
    }
    if (!framed) {
      framed = true;
      stream.firstPacket = at - step.length;
      stream.codec = PackedCodec(step.syntax);
      syntax = step.syntax;
    }
    if (step.frame.format != 0) {
      if (format == 0) format = step.frame.format;
      if (step.frame.format != format || step.syntax != syntax)
        unfaithful(TUnfaithful::audioChange);
    }
    if (step.frame.samples != 0 && step.frame.rate != 0) {
      ++stream.frames;
      stream.seconds += static_cast<double>(step.frame.samples) / step.frame.rate;
    }
  }
  // A change, which no conversion could follow, is told first.
  if (tagInside) unfaithful(TUnfaithful::tagInside);
  scan.streams.push_back(stream);
  return scan;
}
