/*
 * Builds media files for tests, some encoded by ffmpeg and some written byte by byte. A TTestMedia
 * is first turned into an argument list, ffmpeg is run on it and waited for, and a failed run ends
 * in an exception. The joined forms make each piece in a file beside the output, read it into
 * memory, delete it and write the result in one go. Other functions rewrite a finished transport
 * stream in place, 188 bytes at a time. The synthetic stream and MP4 need no ffmpeg, as their
 * tables, sizes and checksums are worked out here.
 */
#include "support/TestMedia.h"

#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "util/Files.h"
#include "util/Processes.h"

namespace {

// The muxer's side of ffmpeg's arguments: where timestamps begin, the format and its options.
StrArray OutputArguments(const TTestMedia& media) {
  StrArray arguments;
  if (media.startSecond > 0) {
    arguments.insert(arguments.end(), {"-output_ts_offset", std::to_string(media.startSecond)});
  }
  arguments.insert(arguments.end(), {"-f", media.format});
  if (!media.mpegtsFlags.empty())
    arguments.insert(arguments.end(), {"-mpegts_flags", media.mpegtsFlags});
  if (media.firstPid != 0) {
    arguments.insert(arguments.end(), {"-mpegts_start_pid", std::to_string(media.firstPid)});
  }
  if (media.tablesVersion != 0) {
    arguments.insert(arguments.end(), {"-tables_version", std::to_string(media.tablesVersion)});
  }
  // Only the ADTS muxer takes this option; MakeTestMedia reaches it for a transport stream too, by
  // making the audio in this format first.
  if (media.format == "adts" && media.adtsMpeg2) {
    arguments.insert(arguments.end(), {"-write_mpeg2", "1"});
  }
  // Packed audio carries no tag of its own and no index frame.
  if (media.format == "mp3") {
    arguments.insert(arguments.end(), {"-write_xing", "0", "-id3v2_version", "0"});
  }
  return arguments;
}

// An exit status of zero is not enough: a missing or empty output also counts as failure. The
// exception carries the raw wait status and the whole argument line, so that the run can be
// repeated by hand.
void RunTestFfmpeg(const StrArray& arguments, const std::string& output, const std::string& what) {
  TChildProcess ffmpeg = TChildProcess::Spawn("/usr/bin/ffmpeg", arguments);
  const int status = ffmpeg.Wait();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !FileExists(output) ||
      FileSize(output) == 0) {
    std::string line;
    for (const std::string& argument : arguments) line += " " + argument;
    throw std::runtime_error("ffmpeg made no " + what + " test media at " + output +
                             " (wait status " + std::to_string(status) + "):" + line);
  }
}

}  // namespace

StrArray TestMediaArguments(const TTestMedia& media, const std::string& output,
                            const StrArray& muxerOptions) {
  const std::string rate = std::to_string(media.frameRate);
  // The lavfi source grows as one string, such as testsrc=size=160x120:rate=25:duration=1. The
  // duration is an option of the source, so it has to be added before the comma that begins the
  // geq filter.
  std::string video = (media.incompressible ? "nullsrc" : "testsrc") + std::string("=size=") +
                      media.size + ":rate=" + rate;
  const std::string duration =
      media.seconds > 0 ? ":duration=" + std::to_string(media.seconds) : std::string();
  StrArray arguments = {"-nostdin", "-loglevel", "error", "-y"};
  // ffmpeg applies an input option to the next input only, so this has to stand ahead of the first
  // -i.
  if (media.seconds <= 0) arguments.push_back("-re");
  video += duration;
  if (media.incompressible) video += ",geq=random(1)*255:128:128";
  if (media.video) arguments.insert(arguments.end(), {"-f", "lavfi", "-i", video});
  // Without languages there is still one track. Two languages give two inputs, with tones of 440
  // and 550 Hz.
  const std::size_t audioTracks = std::max<std::size_t>(1, media.audioLanguages.size());
  for (std::size_t i = 0; i < audioTracks; ++i) {
    // A tone of its own for each track, so that they can be told apart by ear too.
    std::string audio = "sine=frequency=" + std::to_string(440 + 110 * i) + duration;
    if (media.sampleRate > 0) audio += ":sample_rate=" + std::to_string(media.sampleRate);
    arguments.insert(arguments.end(), {"-f", "lavfi", "-i", audio});
  }
  // Left to itself ffmpeg picks one stream of each kind, which would drop the further audio
  // tracks. Each input holds one stream, and the picture, where there is one, comes first, so the
  // streams keep that order in the output.
  const std::size_t inputs = audioTracks + (media.video ? 1 : 0);
  for (std::size_t i = 0; i < inputs; ++i) {
    arguments.insert(arguments.end(), {"-map", std::to_string(i)});
  }
  for (std::size_t i = 0; i < media.audioLanguages.size(); ++i) {
    arguments.insert(arguments.end(),
                     {"-metadata:s:a:" + std::to_string(i), "language=" + media.audioLanguages[i]});
  }
  if (media.video) {
    // The keyframe distance is counted in frames, so the frame rate itself makes it one second: 25
    // frames at 25 a second.
    arguments.insert(arguments.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                                       "yuv420p", "-g", rate});
  }
  // The -strict -2 admits encoders that ffmpeg marks as experimental, such as those for TrueHD and
  // DTS.
  arguments.insert(arguments.end(), {"-threads", "1", "-c:a", media.audioCodec, "-strict", "-2"});
  if (media.channels > 0)
    arguments.insert(arguments.end(), {"-ac", std::to_string(media.channels)});
  // A quantiser of 0 makes x264 lossless, so the random pixels keep their full size.
  if (media.video && media.incompressible) arguments.insert(arguments.end(), {"-qp", "0"});
  // Equal lower and upper limits alone do not fill up a simple picture; with nal-hrd=cbr x264 adds
  // filler data until the rate is met.
  if (media.video && !media.videoBitrate.empty()) {
    const std::string& bitrate = media.videoBitrate;
    arguments.insert(arguments.end(), {"-b:v", bitrate, "-minrate", bitrate, "-maxrate", bitrate,
                                       "-bufsize", bitrate, "-x264-params", "nal-hrd=cbr"});
  }
  // Output options count for the file named after them, so the output has to remain the last
  // argument.
  const StrArray muxer = OutputArguments(media);
  arguments.insert(arguments.end(), muxer.begin(), muxer.end());
  arguments.insert(arguments.end(), muxerOptions.begin(), muxerOptions.end());
  arguments.push_back(output);
  return arguments;
}

// Waits until ffmpeg ends, so the media needs a length above 0: an endless source would never let
// it return. A transport stream with adtsMpeg2 takes two runs and holds the tone alone, even where
// video is set.
void MakeTestMedia(const TTestMedia& media, const std::string& output) {
  if (media.format != "mpegts" || !media.adtsMpeg2) {
    RunTestFfmpeg(TestMediaArguments(media, output), output, media.format);
    return;
  }
  // ffmpeg's transport stream muxer writes ADTS frames of its own unless the AAC comes in
  // them already: the tone is made as ADTS first, then copied into the transport stream.
  TTestMedia adts = media;
  adts.format = "adts";
  adts.video = false;
  // The start offset is left to the second run, whose arguments come from the unchanged media.
  adts.startSecond = 0;
  const std::string frames = output + ".adts";
  RunTestFfmpeg(TestMediaArguments(adts, frames), frames, adts.format);
  StrArray arguments = {"-nostdin", "-loglevel", "error", "-y", "-i", frames, "-c", "copy"};
  const StrArray muxer = OutputArguments(media);
  arguments.insert(arguments.end(), muxer.begin(), muxer.end());
  arguments.push_back(output);
  RunTestFfmpeg(arguments, output, media.format);
  DeleteFile(frames);
}

// Joining bytes is enough for transport streams, since each piece is a run of whole packets and
// brings its own tables. No pieces give an empty file.
void MakeSplicedTestMedia(const std::vector<TTestMedia>& pieces, const std::string& output) {
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string piece = output + ".piece" + std::to_string(i);
    MakeTestMedia(pieces[i], piece);
    joined += ReadAllText(piece);
    DeleteFile(piece);
  }
  WriteAllText(output, joined);
}

// Both inputs are handled as whole packets from byte 0 on. The fraction has to lie between 0 and
// 1, as a larger one would make the unsigned subtraction wrap around.
void MakeOverlappedTestMedia(const TTestMedia& first, const TTestMedia& second, double fraction,
                             const std::string& output) {
  constexpr std::size_t Packet = 188;
  MakeTestMedia(first, output + ".first");
  MakeTestMedia(second, output + ".second");
  const std::string a = ReadAllText(output + ".first");
  const std::string b = ReadAllText(output + ".second");
  DeleteFile(output + ".first");
  DeleteFile(output + ".second");
  const std::size_t packets = a.size() / Packet;
  // With 1000 packets and a fraction of 0.25, packets 0 to 749 go out alone, 750 to 999 alternate
  // with the second's 0 to 249, and the second goes on from its packet 250. If the second is the
  // shorter one, the rest of the first simply follows.
  const auto alone = packets - static_cast<std::size_t>(static_cast<double>(packets) * fraction);
  std::string joined = a.substr(0, alone * Packet);
  std::size_t next = 0;  // of the second's packets
  for (std::size_t i = alone; i < packets; ++i) {
    joined.append(a, i * Packet, Packet);
    if ((next + 1) * Packet <= b.size()) joined.append(b, Packet * next++, Packet);
  }
  joined.append(b, std::min(b.size(), next * Packet), std::string::npos);
  WriteAllText(output, joined);
}

namespace {

// An ID3v2.4 tag with the PRIV frame by which HLS tells a packed audio segment's timestamp.
std::string SegmentTag(std::uint64_t timestamp) {
  std::string data = "com.apple.streaming.transportStreamTimestamp";
  data.push_back('\0');
  for (int i = 7; i >= 0; --i) data.push_back(static_cast<char>((timestamp >> (8 * i)) & 0xFF));
  // Four bytes, highest first. A sync-safe size uses seven bits of each byte, so that no size can
  // look like an audio sync word: 200 becomes 0 0 1 72.
  const auto size = [](std::size_t value, bool syncSafe) {
    std::string bytes;
    for (int i = 3; i >= 0; --i) {
      bytes.push_back(
          static_cast<char>(syncSafe ? (value >> (7 * i)) & 0x7F : (value >> (8 * i)) & 0xFF));
    }
    return bytes;
  };
  // Neither size counts its own ten-byte header. The data is 53 bytes (44 of name, a zero, 8 of
  // timestamp), which makes a frame of 63 and a tag of 73. The two zero bytes are the frame's
  // flags.
  const std::string frame = "PRIV" + size(data.size(), true) + std::string(2, '\0') + data;
  // The explicit length keeps the zero bytes of the literal, at the first of which the string
  // would otherwise end.
  return std::string("ID3\x04\0\0", 6) + size(frame.size(), true) + frame;
}

}  // namespace

void MakePackedAudio(const std::vector<TTestMedia>& pieces, const std::string& output) {
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    TTestMedia piece = pieces[i];
    piece.video = false;
    const std::string path = output + ".piece" + std::to_string(i);
    MakeTestMedia(piece, path);
    // The tag carries the start time in 90 kHz ticks, so a startSecond of 10 becomes 900000; it
    // must not be negative. The tag has to come before the audio it dates.
    joined += SegmentTag(std::uint64_t{90000} * static_cast<unsigned>(piece.startSecond));
    joined += ReadAllText(path);
    DeleteFile(path);
  }
  WriteAllText(output, joined);
}

// Each piece gets a directory of its own, because the HLS muxer writes a playlist, an init segment
// and fragments. The playlist then gives the order for joining them. The vod type keeps every
// fragment listed, where a live playlist would drop the older ones. Pieces need a length above 0
// here too.
void MakeFragmentedTestMedia(const std::vector<TTestMedia>& pieces, const std::string& output) {
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string dir = output + ".piece" + std::to_string(i) + "/";
    std::filesystem::create_directories(dir);
    TTestMedia media = pieces[i];
    media.format = "hls";
    TChildProcess ffmpeg = TChildProcess::Spawn(
        "/usr/bin/ffmpeg", TestMediaArguments(media, dir + "x.m3u8",
                                              {"-hls_time", "1", "-hls_segment_type", "fmp4",
                                               "-hls_playlist_type", "vod"}));
    const int status = ffmpeg.Wait();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      throw std::runtime_error("ffmpeg made no fMP4 HLS in " + dir);
    }
    // The playlist names the init segment (EXT-X-MAP) and then each fragment.
    std::istringstream playlist(ReadAllText(dir + "x.m3u8"));
    for (std::string line; std::getline(playlist, line);) {
      const std::string map = "#EXT-X-MAP:URI=\"";
      // The name lies between the quotes: with URI="init.mp4" it starts at position 16 and the
      // closing quote is at 24, so 8 characters are taken. Other lines that begin with # are tags
      // and are skipped.
      if (line.starts_with(map)) {
        joined +=
            ReadAllText(dir + line.substr(map.size(), line.find('"', map.size()) - map.size()));
      } else if (!line.empty() && line[0] != '#') {
        joined += ReadAllText(dir + line);
      }
    }
    std::filesystem::remove_all(dir);
  }
  WriteAllText(output, joined);
}

namespace {

// Whether the bytes read as the head of an MPEG audio frame (of any layer, a valid bit rate
// and sampling frequency): AAC data holds such patterns often.
bool LooksLikeMpegAudio(const unsigned char* bytes) {
  // Reads three bytes, which the caller has to guarantee. Version 1, layer 0, bit rate 15 and
  // sampling rate 3 are reserved or invalid, and bit rate 0 (free format) is refused as well. FF
  // FB 90 passes, while an ADTS header such as FF F1 fails on its layer bits of 0.
  const unsigned version = (bytes[1] >> 3) & 3u;
  const unsigned layer = (bytes[1] >> 1) & 3u;
  const unsigned bitrate = bytes[2] >> 4;
  const unsigned rate = (bytes[2] >> 2) & 3u;
  return bytes[0] == 0xFF && (bytes[1] & 0xE0u) == 0xE0 && version != 1 && layer != 0 &&
         bitrate != 0 && bitrate != 15 && rate != 3;
}

}  // namespace

// Works in four steps: gather the PES packets of the PID, shift bytes between neighbours, cut the
// result into transport packets, and lay these into the old places. Packets of other PIDs are
// copied unchanged and in order. With fewer than two PES packets there is no neighbour to hand
// bytes to, and the file is left untouched.
std::size_t MisalignPesPackets(const std::string& path, unsigned pid, std::size_t bytes,
                               bool atLookalike) {
  constexpr std::size_t Packet = 188;
  const std::string file = ReadAllText(path);
  // The stream's PES packets (header and payload) and the places of its packets in the file.
  std::vector<std::string> heads;
  std::vector<std::string> payloads;
  std::vector<std::size_t> places;
  for (std::size_t at = 0; at + Packet <= file.size(); at += Packet) {
    const auto* packet = reinterpret_cast<const unsigned char*>(file.data() + at);
    if (packet[0] != 0x47 || (((packet[1] & 0x1Fu) << 8) | packet[2]) != pid) continue;
    // Noted before the payload check, so that a packet with only an adaptation field gives up its
    // place as well.
    places.push_back(at);
    if ((packet[3] & 0x10u) == 0) continue;
    // The length byte of the adaptation field does not count itself, hence the 1. The field is
    // skipped and not carried over into the new packets.
    std::size_t begin = 4 + ((packet[3] & 0x20u) != 0 ? 1 + std::size_t{packet[4]} : 0);
    if ((packet[1] & 0x40u) != 0) {
      // Byte 8 of a PES header tells how many optional bytes follow the first 9; with a PTS alone
      // that is 5, so 14 in all. The header is expected to lie whole within this packet.
      const std::size_t head = 9 + std::size_t{packet[begin + 8]};
      heads.push_back(file.substr(at + begin, head));
      payloads.emplace_back();
      begin += head;
    }
    if (!payloads.empty() && begin < Packet)
      payloads.back().append(file, at + begin, Packet - begin);
  }
  if (payloads.size() < 2) return 0;
  // Each packet from the second on hands its first bytes to the one before, and with them
  // its first frame: its timestamp becomes that of the frame after it (of ADTS: 1024 samples
  // a block).
  for (std::size_t i = 1; i < payloads.size(); ++i) {
    // Going forwards, packet i still begins with its own first frame here, as nothing has been
    // taken from it or added to it yet.
    const auto* frame = reinterpret_cast<const unsigned char*>(payloads[i].data());
    constexpr unsigned Rates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                    22050, 16000, 12000, 11025, 8000,  7350};
    auto* head = reinterpret_cast<unsigned char*>(heads[i].data());
    // Accepts an ADTS header of either MPEG version, with or without a checksum. The size covers
    // the read of byte 6, the index stays inside the table, and the flag in byte 7 says that there
    // is a PTS to change.
    if (payloads[i].size() >= 7 && frame[0] == 0xFF && (frame[1] & 0xF6u) == 0xF0 &&
        ((frame[2] >> 2) & 15u) < 13 && (head[7] & 0x80u) != 0) {
      const unsigned blocks = (frame[6] & 3u) + 1;
      // The 33 bits of a PTS are spread over five bytes as 3, 15 and 15 bits, each group followed
      // by a marker bit that the masks and shifts leave out.
      std::uint64_t pts = (std::uint64_t{head[9] & 0x0Eu} << 29) | (std::uint64_t{head[10]} << 22) |
                          (std::uint64_t{head[11] & 0xFEu} << 14) | (std::uint64_t{head[12]} << 7) |
                          (head[13] >> 1);
      // One block at 48000 Hz adds 1920 ticks, and at 44100 Hz 2089, the fraction being cut off.
      pts += std::uint64_t{90000} * 1024 * blocks / Rates[(frame[2] >> 2) & 15u];
      // The mask 0xF1 keeps the prefix and marker bit of the first byte; the markers in the third
      // and fifth are set again below.
      head[9] = static_cast<unsigned char>((head[9] & 0xF1u) | ((pts >> 29) & 0x0Eu));
      head[10] = static_cast<unsigned char>(pts >> 22);
      head[11] = static_cast<unsigned char>(((pts >> 14) & 0xFEu) | 1u);
      head[12] = static_cast<unsigned char>(pts >> 7);
      head[13] = static_cast<unsigned char>(((pts << 1) & 0xFEu) | 1u);
    }
    // A payload no longer than `bytes` moves away whole and leaves its header behind with whatever
    // the next packet hands over.
    std::size_t moved = std::min(bytes, payloads[i].size());
    // Stops three bytes short of the end, so that the check never reads past the payload. Without
    // a match the plain cut at `bytes` stands.
    for (std::size_t at = moved; atLookalike && at + 3 < payloads[i].size(); ++at) {
      if (LooksLikeMpegAudio(reinterpret_cast<const unsigned char*>(payloads[i].data() + at))) {
        moved = at;
        break;
      }
    }
    payloads[i - 1] += payloads[i].substr(0, moved);
    payloads[i].erase(0, moved);
  }
  // Packed anew: 184 bytes a packet, the last one filled up by adaptation field stuffing.
  std::vector<std::string> packets;
  unsigned counter = 0;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    std::string pes = heads[i] + payloads[i];
    // The length field counts what follows it, so the 6 bytes up to its end are left out: a header
    // of 14 and a payload of 1000 give 1008, or 03 F0. A length beyond 16 bits is written as 0,
    // which stands for unspecified.
    const std::size_t length = pes.size() - 6;
    pes[4] = static_cast<char>(length > 0xFFFF ? 0 : (length >> 8) & 0xFF);
    pes[5] = static_cast<char>(length > 0xFFFF ? 0 : length & 0xFF);
    for (std::size_t at = 0; at < pes.size(); at += Packet - 4) {
      const std::size_t take = std::min(Packet - 4, pes.size() - at);
      std::string packet(4, '\0');
      packet[0] = 0x47;
      packet[1] = static_cast<char>((at == 0 ? 0x40 : 0) | ((pid >> 8) & 0x1F));
      packet[2] = static_cast<char>(pid & 0xFF);
      const std::size_t stuffing = Packet - 4 - take;
      // 0x30 announces an adaptation field before the payload, 0x10 payload alone. The low four
      // bits are the continuity counter, which has to rise by one with each packet of the PID and
      // runs on across PES packets.
      packet[3] = static_cast<char>((stuffing > 0 ? 0x30 : 0x10) | (counter++ & 0x0F));
      // A remainder of 100 bytes leaves 84 to fill: a length byte of 83, a flags byte of 0 and 82
      // bytes of FF. A single spare byte is just a length of 0, with no room for flags.
      if (stuffing > 0) {
        packet.push_back(static_cast<char>(stuffing - 1));
        if (stuffing > 1) packet.push_back('\0');
        if (stuffing > 2) packet.append(stuffing - 2, '\xFF');
      }
      packets.push_back(packet + pes.substr(at, take));
    }
  }
  // Into the stream's places in order; a packet more goes after the last of them, and a place
  // left over carries a null packet.
  std::string rebuilt;
  // Here `from` is the end of what has been copied from the old file, and `next` the first new
  // packet not yet placed.
  std::size_t from = 0;
  std::size_t next = 0;
  for (std::size_t i = 0; i < places.size(); ++i) {
    rebuilt.append(file, from, places[i] - from);
    from = places[i] + Packet;
    if (next < packets.size()) {
      rebuilt += packets[next++];
      if (i + 1 == places.size()) {
        for (; next < packets.size(); ++next) rebuilt += packets[next];
      }
    } else {
      // PID 0x1FFF marks a packet that readers discard, so filling the place keeps the other
      // packets at their old offsets.
      std::string null(Packet, '\xFF');
      null.replace(0, 4, "\x47\x1F\xFF\x10", 4);
      rebuilt += null;
    }
  }
  rebuilt.append(file, from, std::string::npos);
  WriteAllText(path, rebuilt);
  return payloads.size() - 1;
}

// Takes packets from byte 0 on without looking for sync bytes, so the file has to begin at a
// packet boundary. A tail shorter than a packet is not written back.
std::size_t DropTransportPackets(const std::string& path, unsigned pid, double fraction) {
  constexpr std::size_t Packet = 188;
  const std::string bytes = ReadAllText(path);
  // A packet counts by where it starts: in 1880 bytes with a fraction of 0.5 the limit is 940, so
  // the five packets at 0 to 752 can go and the one at 940 stays.
  const auto cutoff = static_cast<std::size_t>(static_cast<double>(bytes.size()) * fraction);
  std::string kept;
  kept.reserve(bytes.size());
  std::size_t dropped = 0;
  for (std::size_t at = 0; at + Packet <= bytes.size(); at += Packet) {
    const auto high = static_cast<unsigned char>(bytes[at + 1]) & 0x1Fu;
    const auto low = static_cast<unsigned char>(bytes[at + 2]);
    if (at < cutoff && ((high << 8) | low) == pid) {
      ++dropped;
      continue;
    }
    kept.append(bytes, at, Packet);
  }
  WriteAllText(path, kept);
  return dropped;
}

namespace {

// Writes the lowest `bytes` bytes of the value, highest first, and drops what lies above them:
// 0x1234 in four bytes is 00 00 12 34.
void PutBigEndian(std::string& into, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) into.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A box header for a box of `size` bytes in all.
std::string BoxHeader(const char* type, std::uint64_t size) {
  // The size includes these 8 bytes and has to fit in 32 bits; the type has to be four characters
  // long.
  std::string header;
  PutBigEndian(header, size, 4);
  header += type;
  return header;
}

}  // namespace

namespace {

// The CRC-32 of MPEG tables: highest bit first, starting from all ones and without a final
// inversion, so it differs from zlib's. The cast to unsigned char keeps bytes above 0x7F from
// spreading their sign over the whole register.
std::uint32_t SectionCrc(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (const char c : bytes) {
    crc ^= std::uint32_t{static_cast<unsigned char>(c)} << 24;
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 0x80000000) != 0 ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
  }
  return crc;
}

// A 188-byte packet of the PID that starts a payload, filled up with stuffing bytes.
std::string StartPacket(unsigned pid, const std::string& payload) {
  // The 0x40 marks the start of a payload. The payload may hold at most 184 bytes, as the resize
  // would cut off the rest.
  std::string packet = {'\x47', static_cast<char>(0x40 | (pid >> 8)), static_cast<char>(pid & 0xFF),
                        '\x10'};
  packet += payload;
  packet.resize(188, '\xFF');
  return packet;
}

// A table section with its CRC, after the pointer field.
std::string Section(const std::string& body) {
  // The section length inside the body has to count the four CRC bytes already. The pointer field
  // of 0 says that the section follows at once, and the CRC does not cover it.
  std::string section = body;
  PutBigEndian(section, SectionCrc(body), 4);
  return std::string(1, '\0') + section;
}

}  // namespace

std::string TinyTransportStream() {
  using namespace std::string_literals;
  // Program 1, its table on PID 0x1000; one H.264 stream (type 0x1B) on TestMediaFirstPid.
  const std::string pat = Section("\x00\xB0\x0D\x00\x01\xC1\x00\x00\x00\x01\xF0\x00"s);
  // The length 0x12 is 18: the 14 bytes after it and the CRC. PIDs are stored with their three
  // reserved bits set, so E1 00 means 0x100, and a changed TestMediaFirstPid would need new bytes
  // here.
  const std::string pmt =
      Section("\x02\xB0\x12\x00\x01\xC1\x00\x00\xE1\x00\xF0\x00\x1B\xE1\x00\xF0\x00"s);
  // A PES packet of video with a PTS, then an access unit delimiter.
  const std::string pes =
      "\x00\x00\x01\xE0\x00\x00\x80\x80\x05\x21\x00\x01\x00\x01"
      "\x00\x00\x00\x01\x09\xF0"s;
  // The tables go first, since a reader finds the PMT through the PAT and the video through the
  // PMT.
  return StartPacket(0, pat) + StartPacket(0x1000, pmt) + StartPacket(TestMediaFirstPid, pes);
}

// A box's size precedes its contents, so all sizes are worked out before the index is written.
// With any offsets to write, mediaBoxes and mediaBytes must not be 0, as both serve as divisors.
void WriteSyntheticMp4(const TSyntheticMp4& mp4, const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string ftyp = BoxHeader("ftyp", 16) + "isom" + std::string(4, '\0');
  out << ftyp;
  const std::uint64_t mediaBox = 8 + mp4.mediaBytes;
  for (std::size_t i = 0; i < mp4.mediaBoxes; ++i) {
    out << BoxHeader("mdat", mediaBox) << std::string(mp4.mediaBytes, 'm');
  }
  const std::uint64_t width = mp4.wideOffsets ? 8 : 4;
  // The box header, then version with flags and the entry count at 4 bytes each, then the entries.
  // One narrow offset gives 20, from which stbl is 28, minf 36, mdia 77 and trak 85.
  const std::uint64_t table = 8 + 8 + mp4.chunkOffsets * width;
  // hdlr: version and flags, pre-defined, the handler type, three reserved words, a name.
  const std::string hdlr = BoxHeader("hdlr", 33) + std::string(8, '\0') + "vide" +
                           std::string(12, '\0') + std::string(1, '\0');
  const std::uint64_t stbl = 8 + table;
  const std::uint64_t minf = 8 + stbl;
  const std::uint64_t mdia = 8 + hdlr.size() + minf;
  const std::uint64_t trak = 8 + mdia;
  const std::string mvhd = BoxHeader("mvhd", 108) + std::string(100, '\0');
  out << BoxHeader("moov", 8 + mvhd.size() + trak) << mvhd << BoxHeader("trak", trak)
      << BoxHeader("mdia", mdia) << hdlr << BoxHeader("minf", minf) << BoxHeader("stbl", stbl)
      << BoxHeader(mp4.wideOffsets ? "co64" : "stco", table);
  std::string entries(4, '\0');
  PutBigEndian(entries, mp4.chunkOffsets, 4);
  for (std::uint64_t i = 0; i < mp4.chunkOffsets; ++i) {
    const std::uint64_t box = i % mp4.mediaBoxes;
    // Points into the contents of a media box. With two boxes of 8 bytes, entry 3 falls in box 1:
    // 16 for ftyp, 16 for box 0, 8 for the header and 3 make 43. As a stray last entry it would be
    // 32, where the header begins.
    std::uint64_t offset = ftyp.size() + box * mediaBox + 8 + i % mp4.mediaBytes;
    if (mp4.strayLastOffset && i + 1 == mp4.chunkOffsets) offset = ftyp.size() + box * mediaBox;
    PutBigEndian(entries, offset, static_cast<int>(width));
    // Handed over about a megabyte at a time, so a huge table never sits in memory whole.
    if (entries.size() >= (1u << 20)) {
      out << entries;
      entries.clear();
    }
  }
  out << entries;
  // Closing flushes the buffer, so a full disk may show only now; the check has to come after it.
  out.close();
  if (!out) throw std::runtime_error("cannot write the synthetic MP4 " + path);
}
