#include "support/TestMedia.h"

#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "util/Files.h"
#include "util/Processes.h"

StrArray TestMediaArguments(const TTestMedia& media, const std::string& output,
                            const StrArray& muxerOptions) {
  const std::string rate = std::to_string(media.frameRate);
  std::string video = (media.incompressible ? "nullsrc" : "testsrc") + std::string("=size=") +
                      media.size + ":rate=" + rate;
  const std::string duration =
      media.seconds > 0 ? ":duration=" + std::to_string(media.seconds) : std::string();
  StrArray arguments = {"-nostdin", "-loglevel", "error", "-y"};
  if (media.seconds <= 0) arguments.push_back("-re");
  video += duration;
  if (media.incompressible) video += ",geq=random(1)*255:128:128";
  arguments.insert(arguments.end(), {"-f", "lavfi", "-i", video});
  const std::size_t audioTracks = std::max<std::size_t>(1, media.audioLanguages.size());
  for (std::size_t i = 0; i < audioTracks; ++i) {
    // A tone of its own for each track, so that they can be told apart by ear too.
    std::string audio = "sine=frequency=" + std::to_string(440 + 110 * i) + duration;
    if (media.sampleRate > 0) audio += ":sample_rate=" + std::to_string(media.sampleRate);
    arguments.insert(arguments.end(), {"-f", "lavfi", "-i", audio});
  }
  for (std::size_t i = 0; i <= audioTracks; ++i) {
    arguments.insert(arguments.end(), {"-map", std::to_string(i)});
  }
  for (std::size_t i = 0; i < media.audioLanguages.size(); ++i) {
    arguments.insert(arguments.end(),
                     {"-metadata:s:a:" + std::to_string(i), "language=" + media.audioLanguages[i]});
  }
  arguments.insert(arguments.end(),
                   {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", rate,
                    "-threads", "1", "-c:a", media.audioCodec, "-strict", "-2"});
  if (media.channels > 0)
    arguments.insert(arguments.end(), {"-ac", std::to_string(media.channels)});
  if (media.incompressible) arguments.insert(arguments.end(), {"-qp", "0"});
  if (!media.videoBitrate.empty()) {
    const std::string& bitrate = media.videoBitrate;
    arguments.insert(arguments.end(), {"-b:v", bitrate, "-minrate", bitrate, "-maxrate", bitrate,
                                       "-bufsize", bitrate, "-x264-params", "nal-hrd=cbr"});
  }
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
  arguments.insert(arguments.end(), muxerOptions.begin(), muxerOptions.end());
  arguments.push_back(output);
  return arguments;
}

void MakeTestMedia(const TTestMedia& media, const std::string& output) {
  TChildProcess ffmpeg = TChildProcess::Spawn("/usr/bin/ffmpeg", TestMediaArguments(media, output));
  const int status = ffmpeg.Wait();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !FileExists(output) ||
      FileSize(output) == 0) {
    throw std::runtime_error("ffmpeg made no " + media.format + " test media at " + output +
                             " (wait status " + std::to_string(status) + ")");
  }
}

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

std::size_t DropTransportPackets(const std::string& path, unsigned pid, double fraction) {
  constexpr std::size_t Packet = 188;
  const std::string bytes = ReadAllText(path);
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

void PutBigEndian(std::string& into, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) into.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A box header for a box of `size` bytes in all.
std::string BoxHeader(const char* type, std::uint64_t size) {
  std::string header;
  PutBigEndian(header, size, 4);
  header += type;
  return header;
}

}  // namespace

namespace {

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
  std::string packet = {'\x47', static_cast<char>(0x40 | (pid >> 8)), static_cast<char>(pid & 0xFF),
                        '\x10'};
  packet += payload;
  packet.resize(188, '\xFF');
  return packet;
}

// A table section with its CRC, after the pointer field.
std::string Section(const std::string& body) {
  std::string section = body;
  PutBigEndian(section, SectionCrc(body), 4);
  return std::string(1, '\0') + section;
}

}  // namespace

std::string TinyTransportStream() {
  using namespace std::string_literals;
  // Program 1, its table on PID 0x1000; one H.264 stream (type 0x1B) on TestMediaFirstPid.
  const std::string pat = Section("\x00\xB0\x0D\x00\x01\xC1\x00\x00\x00\x01\xF0\x00"s);
  const std::string pmt =
      Section("\x02\xB0\x12\x00\x01\xC1\x00\x00\xE1\x00\xF0\x00\x1B\xE1\x00\xF0\x00"s);
  // A PES packet of video with a PTS, then an access unit delimiter.
  const std::string pes =
      "\x00\x00\x01\xE0\x00\x00\x80\x80\x05\x21\x00\x01\x00\x01"
      "\x00\x00\x00\x01\x09\xF0"s;
  return StartPacket(0, pat) + StartPacket(0x1000, pmt) + StartPacket(TestMediaFirstPid, pes);
}

void WriteSyntheticMp4(const TSyntheticMp4& mp4, const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string ftyp = BoxHeader("ftyp", 16) + "isom" + std::string(4, '\0');
  out << ftyp;
  const std::uint64_t mediaBox = 8 + mp4.mediaBytes;
  for (std::size_t i = 0; i < mp4.mediaBoxes; ++i) {
    out << BoxHeader("mdat", mediaBox) << std::string(mp4.mediaBytes, 'm');
  }
  const std::uint64_t width = mp4.wideOffsets ? 8 : 4;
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
    std::uint64_t offset = ftyp.size() + box * mediaBox + 8 + i % mp4.mediaBytes;
    if (mp4.strayLastOffset && i + 1 == mp4.chunkOffsets) offset = ftyp.size() + box * mediaBox;
    PutBigEndian(entries, offset, static_cast<int>(width));
    if (entries.size() >= (1u << 20)) {
      out << entries;
      entries.clear();
    }
  }
  out << entries;
  out.close();
  if (!out) throw std::runtime_error("cannot write the synthetic MP4 " + path);
}
