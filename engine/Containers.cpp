#include "engine/Containers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/MediaReading.h"

namespace {

// ---- MP4 ---------------------------------------------------------------------------------------
// The index is walked box header by box header; of the sample tables only the chunk offsets
// and the time-to-sample runs are read, a bounded batch at a time, so memory stays the same
// for an index of any size.

// Top-level media boxes remembered at most. ffmpeg writes one; a file of a million is no
// conversion of ours, and remembering every one of them would take memory without bound.
constexpr std::size_t MaxMediaBoxes = std::size_t{1} << 20;
// Chunk offsets read from the file at a time.
constexpr std::size_t OffsetsPerRead = 8192;

// The media data's [begin, end) ranges in file order, hence sorted and apart.
using TRanges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

bool InsideMedia(const TRanges& media, std::uint64_t offset) {
  const auto after =
      std::upper_bound(media.begin(), media.end(), offset,
                       [](std::uint64_t value, const auto& range) { return value < range.first; });
  return after != media.begin() && offset < std::prev(after)->second;
}

// Every chunk offset of the sample table (stco, or co64 for large files) lies inside media
// data, so the index speaks of bytes that were written.
bool ChunksInside(const TReadOnlyFile& file, const TBox& stbl, const TRanges& media) {
  const std::optional<TBox> table = Child(file, stbl, {"stco", "co64"});
  if (!table || table->end - table->payload < 8) return false;
  const std::size_t width = table->Is("stco") ? 4 : 8;
  std::array<unsigned char, 8> head{};
  if (!file.ReadAt(table->payload, head.data(), head.size())) return false;
  const std::uint64_t count = BigEndian(head.data() + 4, 4);
  if (count > (table->end - table->payload - 8) / width) return false;
  std::vector<unsigned char> batch(OffsetsPerRead * width);
  for (std::uint64_t done = 0; done < count;) {
    const auto take =
        static_cast<std::size_t>(std::min<std::uint64_t>(OffsetsPerRead, count - done));
    if (!file.ReadAt(table->payload + 8 + done * width, batch.data(), take * width)) return false;
    for (std::size_t i = 0; i < take; ++i) {
      if (!InsideMedia(media, BigEndian(batch.data() + i * width, width))) return false;
    }
    done += take;
  }
  return true;
}

// A track whose chunks lie inside media data, counted by the kind its handler names, with the
// samples it holds and the seconds they play for.
bool CountTrack(const TReadOnlyFile& file, const TBox& trak, const TRanges& media,
                TContainerTracks& tracks) {
  const std::optional<TBox> mdia = Child(file, trak, {"mdia"});
  const std::optional<TBox> minf = mdia ? Child(file, *mdia, {"minf"}) : std::nullopt;
  const std::optional<TBox> stbl = minf ? Child(file, *minf, {"stbl"}) : std::nullopt;
  if (!stbl || !ChunksInside(file, *stbl, media)) return false;
  const std::string kind = HandlerType(file, *mdia);
  if (kind != "vide" && kind != "soun") return true;
  TContainerTrack track;
  track.audio = kind == "soun";
  if (track.audio) {
    ++tracks.audio;
    track.codec = SoundCodec(file, *stbl);
    tracks.audioCodecs.push_back(track.codec);
  } else {
    ++tracks.video;
  }
  const std::optional<TTrackTimes> times = TrackTimes(file, *mdia, *stbl);
  if (times && times->timescale > 0) {
    track.samples = times->samples;
    track.seconds = static_cast<double>(times->ticks) / static_cast<double>(times->timescale);
  }
  tracks.tracks.push_back(track);
  return true;
}

std::optional<TContainerTracks> Mp4Tracks(const TReadOnlyFile& file) {
  // The top level: ftyp, mdat and moov (ffmpeg writes the index last).
  TRanges media;
  std::optional<TBox> moov;
  bool ftyp = false;
  const bool filled = EachBox(file, 0, file.Size(), [&](const TBox& box) {
    if (box.begin == 0) ftyp = box.Is("ftyp");
    if (box.Is("mdat")) {
      if (media.size() == MaxMediaBoxes) return false;
      media.emplace_back(box.payload, box.end);
    }
    if (box.Is("moov")) {
      if (moov) return false;
      moov = box;
    }
    return true;
  });
  if (!filled || !ftyp || !moov) return std::nullopt;
  TContainerTracks tracks;
  bool mvhd = false;
  bool track = false;
  const bool whole = EachBox(file, moov->payload, moov->end, [&](const TBox& box) {
    mvhd = mvhd || box.Is("mvhd");
    if (!box.Is("trak")) return true;
    track = true;
    return CountTrack(file, box, media, tracks);
  });
  if (!whole || !mvhd || !track) return std::nullopt;
  return tracks;
}

// ---- Matroska --------------------------------------------------------------------------------
// Every block's head is read (its track, timestamp and lacing), never its frames.

std::optional<TContainerTracks> MatroskaTracks(const TReadOnlyFile& file) {
  const auto header = ElementAt(file, 0, file.Size());
  if (!header || header->id != EbmlHeaderId) return std::nullopt;
  const auto segment = ElementAt(file, header->end, file.Size());
  if (!segment || segment->id != SegmentId || segment->end != file.Size()) return std::nullopt;
  TContainerTracks tracks;
  std::vector<TMatroskaTrack> list;
  std::vector<std::uint64_t> numbers;
  std::vector<TBlockTimes> blocks;
  std::uint64_t scale = DefaultTimestampScale;
  bool info = false;
  bool listed = false;
  bool cluster = false;
  for (std::uint64_t at = segment->payload; at < segment->end;) {
    const auto element = ElementAt(file, at, segment->end);
    if (!element) return std::nullopt;
    if (element->id == InfoId && !info) {
      info = true;
      for (std::uint64_t inner = element->payload; inner < element->end;) {
        const auto field = ElementAt(file, inner, element->end);
        if (!field) return std::nullopt;
        if (field->id == TimestampScaleId) scale = ElementNumber(file, *field).value_or(scale);
        inner = field->end;
      }
    }
    if (element->id == TracksId && !listed) {
      const auto read = MatroskaTrackList(file, *element);
      if (!read) return std::nullopt;
      list = *read;
      for (const TMatroskaTrack& track : list) numbers.push_back(track.number);
      blocks.assign(list.size(), {});
      listed = true;
    }
    if (element->id == ClusterId) {
      // The tracks come before the clusters in every file ffmpeg writes.
      if (!listed || !AddClusterBlocks(file, *element, numbers, blocks)) return std::nullopt;
      cluster = true;
    }
    at = element->end;
  }
  if (!info || !listed || !cluster) return std::nullopt;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].type != VideoTrackType && list[i].type != AudioTrackType) continue;
    TContainerTrack track;
    track.audio = list[i].type == AudioTrackType;
    track.codec = list[i].codec;
    track.samples = blocks[i].frames;
    track.seconds = blocks[i].Seconds(scale);
    if (track.audio) {
      ++tracks.audio;
      tracks.audioCodecs.push_back(track.codec);
    } else {
      ++tracks.video;
    }
    tracks.tracks.push_back(track);
  }
  return tracks;
}

}  // namespace

std::optional<TContainerTracks> WholeContainerTracks(const std::string& path,
                                                     const std::string& format) {
  const TReadOnlyFile file(path);
  if (!file.Usable() || file.Size() == 0) return std::nullopt;
  if (format == "mp4") return Mp4Tracks(file);
  if (format == "mkv") return MatroskaTracks(file);
  return std::nullopt;
}
