// The scan of a fragmented MP4 recording, as streamlink writes fMP4 HLS: an init segment (ftyp,
// moov), then fragments (styp, sidx, moof, mdat), and after a discontinuity a new init segment
// whose fragments start their timeline again. Only box headers, the init segments and the
// fragments' headers (moof) are read, never the media, so the scan is quick and takes the same
// memory for a recording of any length.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/MediaReading.h"
#include "engine/TransportStreams.h"

namespace {

// A moof holds the sample tables of one fragment: kilobytes. One larger than this is no
// fragment a player would take either.
constexpr std::uint64_t MaxFragmentHeader = std::uint64_t{16} << 20;
// Sample descriptions are small (parameter sets, a decoder configuration).
constexpr std::uint64_t MaxSampleDescriptions = std::uint64_t{1} << 20;

// A track as an init segment declares it.
struct TInitTrack {
  std::uint32_t id = 0;
  std::string handler;  // "vide", "soun", ...
  std::uint64_t timescale = 0;
  // Its sample descriptions without what differs between two runs of the same encoder
  // settings (the bit rates of a btrt box): equal ones decode alike.
  std::string descriptions;
  TMediaCodec codec = TMediaCodec::video;
  std::uint32_t defaultDuration = 0;  // trex's, for fragments that name none
  std::uint32_t defaultSize = 0;
  bool operator==(const TInitTrack& other) const {
    return id == other.id && handler == other.handler && timescale == other.timescale &&
           descriptions == other.descriptions;
  }
};

// What the fragments of a track hold over the whole recording.
struct TTrackSamples {
  std::uint64_t samples = 0;
  double seconds = 0;
  std::uint64_t firstFragment = 0;
};

std::uint64_t Read32(std::string_view bytes, std::size_t at) {
  return BigEndian(reinterpret_cast<const unsigned char*>(bytes.data()) + at, 4);
}

// The boxes laid end to end inside bytes already read; false when they overrun them.
template <typename TVisit>
bool EachBoxIn(std::string_view bytes, const TVisit& visit) {
  for (std::size_t at = 0; at < bytes.size();) {
    if (bytes.size() - at < 8) return false;
    const std::uint64_t size = Read32(bytes, at);
    if (size < 8 || size > bytes.size() - at) return false;
    if (!visit(bytes.substr(at + 4, 4), bytes.substr(at + 8, static_cast<std::size_t>(size) - 8))) {
      return false;
    }
    at += static_cast<std::size_t>(size);
  }
  return true;
}

TMediaCodec CodecOfEntry(const std::string& name) {
  if (name == "mp4a.40" || name == "mp4a.66" || name == "mp4a.67" || name == "mp4a.68") {
    return TMediaCodec::aac;
  }
  if (name == "mp4a.69" || name == "mp4a.6B" || name == ".mp3") return TMediaCodec::mpegAudio;
  if (name == "ac-3" || name == "ec-3" || name == "mp4a.A5" || name == "mp4a.A6") {
    return TMediaCodec::ac3;
  }
  if (name == "Opus") return TMediaCodec::opus;
  if (name == "mlpa") return TMediaCodec::trueHd;
  if (name == "dtsc" || name == "dtsh" || name == "dtsl" || name == "dtse" || name == "mp4a.A9") {
    return TMediaCodec::dts;
  }
  return TMediaCodec::otherAudio;
}

// The sample descriptions less every btrt box (20 bytes: its header and three numbers).
std::string WithoutBitRates(std::string bytes) {
  for (std::size_t at = bytes.find("btrt"); at != std::string::npos; at = bytes.find("btrt", at)) {
    if (at >= 4 && Read32(bytes, at - 4) == 20 && at + 16 <= bytes.size()) {
      bytes.erase(at - 4, 20);
      at -= 4;
    } else {
      at += 4;
    }
  }
  return bytes;
}

std::optional<TInitTrack> ReadTrack(const TReadOnlyFile& file, const TBox& trak) {
  TInitTrack track;
  const std::optional<TBox> tkhd = Child(file, trak, {"tkhd"});
  const std::optional<TBox> mdia = Child(file, trak, {"mdia"});
  const std::optional<TBox> minf = mdia ? Child(file, *mdia, {"minf"}) : std::nullopt;
  const std::optional<TBox> stbl = minf ? Child(file, *minf, {"stbl"}) : std::nullopt;
  const std::optional<TBox> stsd = stbl ? Child(file, *stbl, {"stsd"}) : std::nullopt;
  if (!tkhd || !stsd) return std::nullopt;
  const std::optional<std::string> head = BoxBytes(file, *tkhd, 1024);
  if (!head || head->size() < 24) return std::nullopt;
  track.id = static_cast<std::uint32_t>(Read32(*head, (*head)[0] == 1 ? 20 : 12));
  track.handler = HandlerType(file, *mdia);
  const std::optional<TTrackTimes> times = TrackTimes(file, *mdia, *stbl);
  const std::optional<std::string> descriptions = BoxBytes(file, *stsd, MaxSampleDescriptions);
  if (!times || !descriptions) return std::nullopt;
  track.timescale = times->timescale;
  track.descriptions = WithoutBitRates(*descriptions);
  if (track.handler == "soun") track.codec = CodecOfEntry(SoundCodec(file, *stbl));
  return track;
}

// The tracks of an init segment's moov, in order, with the defaults its trex boxes give.
std::optional<std::vector<TInitTrack>> ReadInit(const TReadOnlyFile& file, const TBox& moov) {
  std::vector<TInitTrack> tracks;
  struct TDefaults {
    std::uint32_t id;
    std::uint32_t duration;
    std::uint32_t size;
  };
  std::vector<TDefaults> defaults;
  bool readable = true;
  const bool filled = EachBox(file, moov.payload, moov.end, [&](const TBox& box) {
    if (box.Is("trak")) {
      const std::optional<TInitTrack> track = ReadTrack(file, box);
      if (!track) readable = false;
      if (track) tracks.push_back(*track);
    }
    if (box.Is("mvex")) {
      EachBox(file, box.payload, box.end, [&](const TBox& inner) {
        const std::optional<std::string> trex =
            inner.Is("trex") ? BoxBytes(file, inner, 64) : std::nullopt;
        if (trex && trex->size() >= 24) {
          defaults.push_back({static_cast<std::uint32_t>(Read32(*trex, 4)),
                              static_cast<std::uint32_t>(Read32(*trex, 12)),
                              static_cast<std::uint32_t>(Read32(*trex, 16))});
        }
        return true;
      });
    }
    return true;
  });
  if (!filled || !readable) return std::nullopt;
  for (TInitTrack& track : tracks) {
    for (const TDefaults& given : defaults) {
      if (given.id != track.id) continue;
      track.defaultDuration = given.duration;
      track.defaultSize = given.size;
    }
  }
  return tracks;
}

// Adds the samples of one fragment's runs to their tracks, those whose data lies in the file:
// a recording stopped inside a fragment's media ends with samples that were never written,
// which no conversion holds. `torn` becomes the start of a sample the file holds only the
// beginning of, when that is earlier. False when the fragment's boxes are broken.
bool ReadFragment(std::string_view moof, std::uint64_t moofBegin, std::uint64_t fileSize,
                  const std::vector<TInitTrack>& tracks, std::vector<TTrackSamples>& samples,
                  std::uint64_t& torn) {
  // Where the data of the next run begins when it does not say: after the previous one's.
  std::uint64_t next = moofBegin;
  return EachBoxIn(moof, [&](std::string_view type, std::string_view traf) {
    if (type != "traf") return true;
    std::size_t track = tracks.size();
    std::uint64_t defaultDuration = 0;
    std::uint64_t defaultSize = 0;
    std::uint64_t base = next;
    return EachBoxIn(traf, [&](std::string_view inner, std::string_view box) {
      if (inner == "tfhd") {
        // Flags, the track id, then the optional base data offset (8 bytes), description
        // index, default duration and default size. Without a base offset the data is
        // counted from the moof (default-base-is-moof) or from the previous track's data.
        if (box.size() < 8) return false;
        const std::uint64_t flags = Read32(box, 0) & 0xFFFFFF;
        const std::uint64_t id = Read32(box, 4);
        track = tracks.size();
        for (std::size_t i = 0; i < tracks.size(); ++i) {
          if (tracks[i].id == id) track = i;
        }
        if (track == tracks.size()) return false;  // a track no init segment declares
        defaultDuration = tracks[track].defaultDuration;
        defaultSize = tracks[track].defaultSize;
        std::size_t at = 8;
        if ((flags & 0x01) != 0) {
          if (box.size() < at + 8) return false;
          base = (Read32(box, at) << 32) | Read32(box, at + 4);
          at += 8;
        } else if ((flags & 0x020000) != 0) {
          base = moofBegin;
        }
        if ((flags & 0x02) != 0) at += 4;
        for (const auto& [flag, value] :
             {std::pair{0x08u, &defaultDuration}, {0x10u, &defaultSize}}) {
          if ((flags & flag) == 0) continue;
          if (box.size() < at + 4) return false;
          *value = Read32(box, at);
          at += 4;
        }
        next = base;
        return true;
      }
      if (inner != "trun") return true;
      if (track == tracks.size() || box.size() < 8) return false;
      const std::uint64_t flags = Read32(box, 0) & 0xFFFFFF;
      const std::uint64_t count = Read32(box, 4);
      std::size_t at = 8;
      std::uint64_t data = next;
      if ((flags & 0x001) != 0) {
        if (box.size() < at + 4) return false;
        data = base + static_cast<std::uint64_t>(static_cast<std::int32_t>(Read32(box, at)));
        at += 4;
      }
      if ((flags & 0x004) != 0) at += 4;
      std::size_t fields = 0;
      for (const std::uint64_t field : {0x100, 0x200, 0x400, 0x800}) {
        if ((flags & field) != 0) ++fields;
      }
      if (count > (box.size() - std::min(box.size(), at)) / std::max<std::size_t>(fields * 4, 1)) {
        return false;
      }
      std::uint64_t ticks = 0;
      std::uint64_t whole = 0;
      for (std::uint64_t i = 0; i < count; ++i, at += fields * 4) {
        const std::uint64_t duration = (flags & 0x100) != 0 ? Read32(box, at) : defaultDuration;
        const std::size_t sizeAt = at + ((flags & 0x100) != 0 ? 4 : 0);
        const std::uint64_t start = data;
        data += (flags & 0x200) != 0 ? Read32(box, sizeAt) : defaultSize;
        if (data > fileSize) {
          if (start < fileSize) torn = std::min(torn, start);
          break;
        }
        ticks += duration;
        ++whole;
      }
      next = data;
      TTrackSamples& into = samples[track];
      if (into.samples == 0 && whole > 0) into.firstFragment = moofBegin;
      into.samples += whole;
      if (tracks[track].timescale > 0) {
        into.seconds += static_cast<double>(ticks) / static_cast<double>(tracks[track].timescale);
      }
      return true;
    });
  });
}

bool IsDataHandler(const std::string& handler) {
  return handler == "subt" || handler == "text" || handler == "sbtl" || handler == "meta" ||
         handler == "hint" || handler == "tmcd" || handler == "clcp";
}

// Top-level boxes that carry nothing a conversion must hold.
bool IsPassiveBox(const TBox& box) {
  for (const std::string_view type : {"ftyp", "styp", "sidx", "ssix", "emsg", "prft", "free",
                                      "skip", "uuid", "mfra", "meta", "pdin", "udta", "wide"}) {
    if (box.Is(type)) return true;
  }
  return false;
}

}  // namespace

TRecordingScan ScanFragmentedMp4(const std::string& path) {
  const TReadOnlyFile file(path);
  if (!file.Usable()) {
    throw std::system_error(std::make_error_code(std::errc::io_error), "cannot read " + path);
  }
  TRecordingScan scan;
  scan.container = TContainer::fragmentedMp4;
  const auto unfaithful = [&scan](TUnfaithful why, unsigned index) {
    MarkUnfaithful(scan, why, index);
  };
  std::optional<std::vector<TInitTrack>> first;
  std::vector<TTrackSamples> samples;
  std::optional<std::uint64_t> ftypAt;  // of an ftyp right before the box being read
  // Where the recording stops being whole: a sample or a box that the end cuts.
  std::uint64_t torn = file.Size();
  for (std::uint64_t at = 0; at < file.Size() && scan.unfaithful == TUnfaithful::none;) {
    const std::optional<TBox> box = BoxAt(file, at, file.Size());
    // A box that runs past the end: the recording was stopped inside it, and what came
    // before stands. Media data cut short still holds the whole samples before its cut
    // (the fragment's index tells which); any other box cut short is left out whole.
    if (!box) {
      std::array<char, 8> head{};
      if (!file.ReadAt(at, head.data(), head.size()) ||
          std::string_view(head.data() + 4, 4) != "mdat") {
        torn = std::min(torn, at);
      }
      break;
    }
    const std::optional<std::uint64_t> before = std::exchange(ftypAt, std::nullopt);
    if (box->Is("ftyp")) ftypAt = box->begin;
    if (box->Is("moov")) {
      const std::optional<std::vector<TInitTrack>> init = ReadInit(file, *box);
      if (!init) {
        unfaithful(TUnfaithful::unknownContainer, 0);
      } else if (!first) {
        first = init;
        samples.assign(init->size(), {});
        scan.initSegments.push_back(0);
      } else if (*init != *first) {
        // Another picture size, sample rate, channel count or codec: the container takes
        // one description per track for the whole file.
        unsigned index = 0;
        while (index < first->size() && index < init->size() && (*first)[index] == (*init)[index]) {
          ++index;
        }
        unfaithful(TUnfaithful::initChanged, index);
      } else {
        scan.initSegments.push_back(before.value_or(box->begin));
      }
    } else if (box->Is("moof")) {
      const std::optional<std::string> moof =
          first ? BoxBytes(file, *box, MaxFragmentHeader) : std::nullopt;
      if (!moof || !ReadFragment(*moof, box->begin, file.Size(), *first, samples, torn)) {
        unfaithful(TUnfaithful::unknownContainer, 0);
      }
    } else if (!box->Is("mdat") && !IsPassiveBox(*box)) {
      unfaithful(TUnfaithful::unknownContainer, 0);
    }
    at = box->end;
  }
  if (!first) unfaithful(TUnfaithful::unknownContainer, 0);
  if (scan.unfaithful != TUnfaithful::none) {
    scan.initSegments.clear();
    return scan;
  }
  for (std::size_t i = 0; i < first->size(); ++i) {
    const TInitTrack& track = (*first)[i];
    const bool video = track.handler == "vide";
    const bool audio = track.handler == "soun";
    if (!video && !audio && !IsDataHandler(track.handler)) {
      unfaithful(TUnfaithful::unknownStream, static_cast<unsigned>(i));
    }
    // A track that never carries a sample gives the conversion nothing to hold.
    if ((!video && !audio) || samples[i].samples == 0) continue;
    scan.streams.push_back({static_cast<unsigned>(i),
                            audio ? TStreamKind::audio : TStreamKind::video,
                            samples[i].firstFragment, audio ? track.codec : TMediaCodec::video,
                            samples[i].samples, samples[i].seconds});
  }
  if (scan.streams.empty()) unfaithful(TUnfaithful::noMedia, 0);
  // A torn last sample is left out of the conversion, which would copy it for players to
  // fail on; the samples counted above are the whole ones before it.
  scan.wholeBytes = torn;
  // One init segment: the file converts as it is.
  if (scan.initSegments.size() < 2) scan.initSegments.clear();
  return scan;
}
