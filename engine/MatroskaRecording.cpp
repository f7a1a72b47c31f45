// The scan of a Matroska recording, as streamlink writes a DASH stream (muxed by ffmpeg into a
// pipe, so its segment and clusters may be of unknown size): the tracks it lists, and for each
// its frames and the time their block timestamps span. Every block's head is read, never its
// frames; the memory taken is that of the track list.
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "engine/MediaReading.h"
#include "engine/TransportStreams.h"

namespace {

// Track types of Matroska that carry no picture or sound: subtitles, buttons, control data,
// metadata.
bool IsDataTrack(std::uint64_t type) {
  return type == 0x11 || type == 0x12 || type == 0x20 || type == 0x21;
}

TMediaCodec CodecOfId(const std::string& id) {
  if (id.starts_with("A_AAC")) return TMediaCodec::aac;
  if (id.starts_with("A_MPEG/L")) return TMediaCodec::mpegAudio;
  if (id == "A_AC3" || id == "A_EAC3") return TMediaCodec::ac3;
  if (id.starts_with("A_DTS")) return TMediaCodec::dts;
  if (id == "A_TRUEHD") return TMediaCodec::trueHd;
  if (id == "A_OPUS") return TMediaCodec::opus;
  return TMediaCodec::otherAudio;
}

}  // namespace

TRecordingScan ScanMatroskaRecording(const std::string& path) {
  const TReadOnlyFile file(path);
  if (!file.Usable()) {
    throw std::system_error(std::make_error_code(std::errc::io_error), "cannot read " + path);
  }
  TRecordingScan scan;
  scan.container = TContainer::matroska;
  const auto unfaithful = [&scan](TUnfaithful why, unsigned index) {
    MarkUnfaithful(scan, why, index);
  };
  const auto header = ElementAt(file, 0, file.Size());
  const auto segment = header ? ElementAt(file, header->end, file.Size(), true) : std::nullopt;
  if (!segment || segment->id != SegmentId) {
    unfaithful(TUnfaithful::unknownContainer, 0);
    return scan;
  }
  std::optional<std::vector<TMatroskaTrack>> tracks;
  std::vector<std::uint64_t> numbers;
  std::vector<TBlockTimes> blocks;
  std::vector<std::uint64_t> firstCluster;
  std::uint64_t scale = DefaultTimestampScale;
  for (std::uint64_t at = segment->payload; at < segment->end;) {
    const auto element = ElementAt(file, at, segment->end, true);
    // An element cut off by the end of the recording: what came before stands.
    if (!element) break;
    std::uint64_t next = element->end;
    if (element->id == InfoId) {
      for (std::uint64_t inner = element->payload; inner < element->end;) {
        const auto field = ElementAt(file, inner, element->end);
        if (!field) break;
        if (field->id == TimestampScaleId) scale = ElementNumber(file, *field).value_or(scale);
        inner = field->end;
      }
    } else if (element->id == TracksId && !tracks) {
      tracks = MatroskaTrackList(file, *element);
      if (!tracks) {
        unfaithful(TUnfaithful::unknownContainer, 0);
        break;
      }
      for (const TMatroskaTrack& track : *tracks) numbers.push_back(track.number);
      blocks.assign(tracks->size(), {});
      firstCluster.assign(tracks->size(), 0);
    } else if (element->id == ClusterId) {
      if (!tracks) {
        unfaithful(TUnfaithful::unknownContainer, 0);
        break;
      }
      std::vector<std::uint64_t> before;
      before.reserve(blocks.size());
      for (const TBlockTimes& track : blocks) before.push_back(track.blocks);
      const std::optional<std::uint64_t> end = AddClusterBlocks(file, *element, numbers, blocks);
      if (!end) break;  // a cluster torn at the end
      for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (before[i] == 0 && blocks[i].blocks > 0) firstCluster[i] = element->payload;
      }
      next = *end;
    } else if (element->id == EbmlHeaderId || element->id == SegmentId) {
      // A second file joined on: its timestamps start again, which one Matroska file cannot
      // hold.
      unfaithful(TUnfaithful::unknownContainer, 0);
      break;
    }
    if (element->unknownSize && element->id != ClusterId) {
      unfaithful(TUnfaithful::unknownContainer, 0);
      break;
    }
    at = next;
  }
  if (!tracks) unfaithful(TUnfaithful::unknownContainer, 0);
  if (scan.unfaithful != TUnfaithful::none) return scan;
  for (std::size_t i = 0; i < tracks->size(); ++i) {
    const TMatroskaTrack& track = (*tracks)[i];
    const bool video = track.type == VideoTrackType;
    const bool audio = track.type == AudioTrackType;
    if (!video && !audio && !IsDataTrack(track.type)) {
      unfaithful(TUnfaithful::unknownStream, static_cast<unsigned>(i));
    }
    if ((!video && !audio) || blocks[i].frames == 0) continue;
    scan.streams.push_back({static_cast<unsigned>(i),
                            audio ? TStreamKind::audio : TStreamKind::video, firstCluster[i],
                            audio ? CodecOfId(track.codec) : TMediaCodec::video, blocks[i].frames,
                            blocks[i].Seconds(scale)});
  }
  if (scan.streams.empty()) unfaithful(TUnfaithful::noMedia, 0);
  return scan;
}
