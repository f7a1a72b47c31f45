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

#include "util/Descriptors.h"

namespace {

class TReadOnlyFile {
 public:
  explicit TReadOnlyFile(const std::string& path) {
    fd_ = OpenRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat info{};
    if (fd_.Valid() && ::fstat(fd_.Get(), &info) == 0 && S_ISREG(info.st_mode)) {
      size_ = static_cast<std::uint64_t>(info.st_size);
      usable_ = true;
    }
  }

  bool Usable() const { return usable_; }
  std::uint64_t Size() const { return size_; }

  // Exactly `length` bytes at `offset`, or false.
  bool ReadAt(std::uint64_t offset, void* into, std::size_t length) const {
    auto* bytes = static_cast<unsigned char*>(into);
    while (length > 0) {
      const ssize_t got = ::pread(fd_.Get(), bytes, length, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      bytes += got;
      offset += static_cast<std::uint64_t>(got);
      length -= static_cast<std::size_t>(got);
    }
    return true;
  }

 private:
  UniqueFd fd_;
  std::uint64_t size_ = 0;
  bool usable_ = false;
};

std::uint64_t BigEndian(const unsigned char* bytes, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

// ---- MP4: boxes of a 32-bit size (or 1 and a 64-bit size after the type) and a type -------
// The index is walked box header by box header; of the sample tables only the chunk offsets
// are read, a bounded batch at a time, so memory stays the same for an index of any size.

// Top-level media boxes remembered at most. ffmpeg writes one; a file of a million is no
// conversion of ours, and remembering every one of them would take memory without bound.
constexpr std::size_t MaxMediaBoxes = std::size_t{1} << 20;
// Chunk offsets read from the file at a time.
constexpr std::size_t OffsetsPerRead = 8192;

struct TBox {
  std::array<char, 4> type{};
  std::uint64_t begin = 0;
  std::uint64_t payload = 0;  // where the content starts
  std::uint64_t end = 0;

  bool Is(std::string_view wanted) const {
    return std::string_view(type.data(), type.size()) == wanted;
  }
};

// The box at `at` of a stretch that ends at `end`; nothing when its header or the box
// overruns the stretch. A size of 0 ("up to the end") is not something ffmpeg leaves in a
// whole file.
std::optional<TBox> BoxAt(const TReadOnlyFile& file, std::uint64_t at, std::uint64_t end) {
  std::array<unsigned char, 16> bytes{};
  if (end - at < 8 || !file.ReadAt(at, bytes.data(), 8)) return std::nullopt;
  std::uint64_t size = BigEndian(bytes.data(), 4);
  std::uint64_t length = 8;
  if (size == 1) {
    if (end - at < 16 || !file.ReadAt(at + 8, bytes.data() + 8, 8)) return std::nullopt;
    size = BigEndian(bytes.data() + 8, 8);
    length = 16;
  }
  if (size < length || size > end - at) return std::nullopt;
  TBox box;
  std::copy_n(bytes.begin() + 4, 4, box.type.begin());
  box.begin = at;
  box.payload = at + length;
  box.end = at + size;
  return box;
}

// Hands each box laid end to end over the content of `parent` (or the file) to `visit`;
// false when they do not fill it exactly or `visit` answers false.
template <typename TVisit>
bool EachBox(const TReadOnlyFile& file, std::uint64_t begin, std::uint64_t end,
             const TVisit& visit) {
  for (std::uint64_t at = begin; at < end;) {
    const std::optional<TBox> box = BoxAt(file, at, end);
    if (!box || !visit(*box)) return false;
    at = box->end;
  }
  return true;
}

// The first box of one of the types among the children of `parent`, which must fill it.
std::optional<TBox> Child(const TReadOnlyFile& file, const TBox& parent,
                          std::initializer_list<std::string_view> types) {
  std::optional<TBox> found;
  const bool filled = EachBox(file, parent.payload, parent.end, [&](const TBox& box) {
    for (const std::string_view type : types) {
      if (!found && box.Is(type)) found = box;
    }
    return true;
  });
  return filled ? found : std::nullopt;
}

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

// The length of an MPEG-4 descriptor: up to four bytes of seven bits each.
std::optional<std::size_t> DescriptorLength(const unsigned char* bytes, std::size_t available,
                                            std::size_t& at) {
  std::size_t length = 0;
  for (int i = 0; i < 4 && at < available; ++i) {
    const unsigned char byte = bytes[at++];
    length = (length << 7) | (byte & 0x7Fu);
    if ((byte & 0x80u) == 0) return length;
  }
  return std::nullopt;
}

// The object type that an esds box's decoder configuration names: ES descriptor (tag 3),
// then its decoder configuration (tag 4), whose first byte it is.
std::optional<unsigned> ObjectType(const TReadOnlyFile& file, const TBox& esds) {
  std::array<unsigned char, 64> bytes{};
  const auto available =
      static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), esds.end - esds.payload));
  if (available < 4 || !file.ReadAt(esds.payload, bytes.data(), available)) return std::nullopt;
  std::size_t at = 4;  // version and flags
  if (at >= available || bytes[at++] != 0x03 || !DescriptorLength(bytes.data(), available, at)) {
    return std::nullopt;
  }
  if (at + 3 > available) return std::nullopt;
  const unsigned flags = bytes[at + 2];
  at += 3;                            // ES_ID and flags
  if ((flags & 0x80u) != 0) at += 2;  // depends on another stream
  if ((flags & 0x40u) != 0 && at < available) at += 1 + std::size_t{bytes[at]};  // a URL
  if ((flags & 0x20u) != 0) at += 2;                                             // an OCR stream
  if (at >= available || bytes[at++] != 0x04 || !DescriptorLength(bytes.data(), available, at) ||
      at >= available) {
    return std::nullopt;
  }
  return bytes[at];
}

// The codec name of a sound track: its first sample entry's type, and for "mp4a" the object
// type of its esds box. A sound sample entry of version 0 holds 28 bytes before its boxes,
// version 1 another 16 and version 2 another 36.
std::string SoundCodec(const TReadOnlyFile& file, const TBox& stbl) {
  const std::optional<TBox> stsd = Child(file, stbl, {"stsd"});
  if (!stsd || stsd->end - stsd->payload < 8) return "";
  const std::optional<TBox> entry = BoxAt(file, stsd->payload + 8, stsd->end);
  if (!entry) return "";
  const std::string type(entry->type.data(), entry->type.size());
  std::array<unsigned char, 2> version{};
  if (type != "mp4a" || entry->end - entry->payload < 28 ||
      !file.ReadAt(entry->payload + 8, version.data(), version.size())) {
    return type;
  }
  const std::uint64_t extra = version[1] == 1 ? 16 : version[1] == 2 ? 36 : 0;
  if (entry->end - entry->payload < 28 + extra) return type;
  std::optional<unsigned> object;
  EachBox(file, entry->payload + 28 + extra, entry->end, [&](const TBox& box) {
    if (box.Is("esds") && !object) object = ObjectType(file, box);
    return true;
  });
  if (!object) return type;
  constexpr const char* Hex = "0123456789ABCDEF";
  return type + "." + Hex[*object >> 4] + Hex[*object & 15u];
}

// A track whose chunks lie inside media data, counted by the kind its handler names.
bool CountTrack(const TReadOnlyFile& file, const TBox& trak, const TRanges& media,
                TContainerTracks& tracks) {
  const std::optional<TBox> mdia = Child(file, trak, {"mdia"});
  const std::optional<TBox> minf = mdia ? Child(file, *mdia, {"minf"}) : std::nullopt;
  const std::optional<TBox> stbl = minf ? Child(file, *minf, {"stbl"}) : std::nullopt;
  if (!stbl || !ChunksInside(file, *stbl, media)) return false;
  // hdlr: version and flags, a pre-defined word, then the handler type.
  const std::optional<TBox> hdlr = Child(file, *mdia, {"hdlr"});
  std::array<char, 4> handler{};
  if (hdlr && hdlr->end - hdlr->payload >= 12 &&
      file.ReadAt(hdlr->payload + 8, handler.data(), handler.size())) {
    const std::string_view kind(handler.data(), handler.size());
    if (kind == "vide") ++tracks.video;
    if (kind == "soun") {
      ++tracks.audio;
      tracks.audioCodecs.push_back(SoundCodec(file, *stbl));
    }
  }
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

// ---- Matroska: EBML elements of a variable-length id and size ------------------------------

constexpr std::uint64_t EbmlHeaderId = 0x1A45DFA3;
constexpr std::uint64_t SegmentId = 0x18538067;
constexpr std::uint64_t InfoId = 0x1549A966;
constexpr std::uint64_t TracksId = 0x1654AE6B;
constexpr std::uint64_t ClusterId = 0x1F43B675;
constexpr std::uint64_t TrackEntryId = 0xAE;
constexpr std::uint64_t TrackTypeId = 0x83;
constexpr std::uint64_t CodecIdId = 0x86;
// Codec ids are short ("A_MPEG/L3"); a longer one is read only this far.
constexpr std::size_t MaxCodecId = 32;
constexpr std::uint64_t VideoTrackType = 1;
constexpr std::uint64_t AudioTrackType = 2;

struct TElement {
  std::uint64_t id = 0;
  std::uint64_t payload = 0;
  std::uint64_t end = 0;
};

// A variable-length number: its length is told by the leading zero bits of the first byte.
// The id keeps its marker bit, the size loses it; a size of all ones is "unknown", which
// ffmpeg writes first and replaces only when it ends the file.
std::optional<TElement> ElementAt(const TReadOnlyFile& file, std::uint64_t at,
                                  std::uint64_t limit) {
  std::array<unsigned char, 12> bytes{};
  const std::size_t available = static_cast<std::size_t>(std::min<std::uint64_t>(12, limit - at));
  if (available < 2 || !file.ReadAt(at, bytes.data(), available)) return std::nullopt;
  const auto lengthOf = [](unsigned char first) {
    std::size_t length = 1;
    for (unsigned char mask = 0x80; mask != 0 && (first & mask) == 0; mask >>= 1) ++length;
    return length;
  };
  const std::size_t idLength = lengthOf(bytes[0]);
  if (idLength > 4 || idLength >= available) return std::nullopt;
  const std::size_t sizeLength = lengthOf(bytes[idLength]);
  if (sizeLength > 8 || idLength + sizeLength > available) return std::nullopt;
  TElement element;
  element.id = BigEndian(bytes.data(), idLength);
  std::uint64_t size = BigEndian(bytes.data() + idLength, sizeLength);
  const std::uint64_t marker = std::uint64_t{1} << (7 * sizeLength);
  size &= marker - 1;
  if (size == marker - 1) return std::nullopt;  // unknown: never finished
  element.payload = at + idLength + sizeLength;
  if (size > limit - element.payload) return std::nullopt;
  element.end = element.payload + size;
  return element;
}

// The kinds of the tracks a Tracks element lists; false when its elements overrun it.
bool CountMatroskaTracks(const TReadOnlyFile& file, const TElement& list,
                         TContainerTracks& tracks) {
  for (std::uint64_t at = list.payload; at < list.end;) {
    const auto entry = ElementAt(file, at, list.end);
    if (!entry) return false;
    std::uint64_t type = 0;
    std::string codec;
    for (std::uint64_t inner = entry->payload; entry->id == TrackEntryId && inner < entry->end;) {
      const auto field = ElementAt(file, inner, entry->end);
      if (!field) return false;
      const std::uint64_t length = field->end - field->payload;
      std::array<unsigned char, 8> value{};
      if (field->id == TrackTypeId && length >= 1 && length <= value.size()) {
        if (!file.ReadAt(field->payload, value.data(), length)) return false;
        type = BigEndian(value.data(), length);
      }
      if (field->id == CodecIdId) {
        codec.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length, MaxCodecId)));
        if (!file.ReadAt(field->payload, codec.data(), codec.size())) return false;
        // A string element may end in zero bytes.
        codec.erase(std::find(codec.begin(), codec.end(), '\0'), codec.end());
      }
      inner = field->end;
    }
    if (type == VideoTrackType) ++tracks.video;
    if (type == AudioTrackType) {
      ++tracks.audio;
      tracks.audioCodecs.push_back(codec);
    }
    at = entry->end;
  }
  return true;
}

std::optional<TContainerTracks> MatroskaTracks(const TReadOnlyFile& file) {
  const auto header = ElementAt(file, 0, file.Size());
  if (!header || header->id != EbmlHeaderId) return std::nullopt;
  const auto segment = ElementAt(file, header->end, file.Size());
  if (!segment || segment->id != SegmentId || segment->end != file.Size()) return std::nullopt;
  TContainerTracks tracks;
  bool info = false;
  bool listed = false;
  bool cluster = false;
  for (std::uint64_t at = segment->payload; at < segment->end;) {
    const auto element = ElementAt(file, at, segment->end);
    if (!element) return std::nullopt;
    info = info || element->id == InfoId;
    if (element->id == TracksId && !listed) {
      if (!CountMatroskaTracks(file, *element, tracks)) return std::nullopt;
      listed = true;
    }
    cluster = cluster || element->id == ClusterId;
    at = element->end;
  }
  if (!info || !listed || !cluster) return std::nullopt;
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
