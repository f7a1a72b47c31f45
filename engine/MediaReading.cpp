/*
 * Reads the structure of MP4 and Matroska files with positioned reads, taking headers and tables
 * and leaving the media data alone. Both halves work alike: BoxAt or ElementAt checks one header
 * against the stretch it must lie in, and the functions built on them step from one end to the
 * next start. Malformed or cut-off input comes back as an empty optional, false or an empty
 * string. For Matroska the track list comes first, because AddClusterBlocks sorts blocks by the
 * track numbers in it and adds to totals the caller keeps from cluster to cluster, which
 * TBlockTimes::Seconds then turns into a duration.
 */
#include "engine/MediaReading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

// O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, and a
// directory or device fails the S_ISREG test. The size is taken once, here, so a file that grows
// later keeps the size it had when opened.
TReadOnlyFile::TReadOnlyFile(const std::string& path) {
  fd_ = OpenRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat info{};
  if (fd_.Valid() && ::fstat(fd_.Get(), &info) == 0 && S_ISREG(info.st_mode)) {
    size_ = static_cast<std::uint64_t>(info.st_size);
    usable_ = true;
  }
}

// pread leaves the descriptor's own offset alone, so calls do not depend on their order. A short
// read is continued where it stopped; on false the buffer may already be partly overwritten. A
// length of 0 succeeds without a read.
bool TReadOnlyFile::ReadAt(std::uint64_t offset, void* into, std::size_t length) const {
  auto* bytes = static_cast<unsigned char*>(into);
  while (length > 0) {
    const ssize_t got = ::pread(fd_.Get(), bytes, length, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // A result of 0 is the end of the file: the bytes asked for are not all there, so it counts as
    // a failure like an error does.
    if (got <= 0) return false;
    bytes += got;
    offset += static_cast<std::uint64_t>(got);
    length -= static_cast<std::size_t>(got);
  }
  return true;
}

// Takes at most 8 bytes; with more, the first ones would be shifted out of the value. The bytes 00
// 00 01 02 give 258, and a count of 0 gives 0.
std::uint64_t BigEndian(const unsigned char* bytes, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

std::optional<TBox> BoxAt(const TReadOnlyFile& file, std::uint64_t at, std::uint64_t end) {
  std::array<unsigned char, 16> bytes{};
  // The order is tested before the subtraction, since end - at is unsigned and would wrap to a
  // huge stretch if end lay before at.
  if (end < at || end - at < 8 || !file.ReadAt(at, bytes.data(), 8)) return std::nullopt;
  std::uint64_t size = BigEndian(bytes.data(), 4);
  std::uint64_t length = 8;
  if (size == 1) {
    if (end - at < 16 || !file.ReadAt(at + 8, bytes.data() + 8, 8)) return std::nullopt;
    size = BigEndian(bytes.data() + 8, 8);
    length = 16;
  }
  // A size smaller than its own header is refused, so a box's end always lies beyond its start and
  // EachBox moves forward. Comparing with end - at, not at + size with end, keeps a huge 64-bit
  // size from overflowing.
  if (size < length || size > end - at) return std::nullopt;
  TBox box;
  std::copy_n(bytes.begin() + 4, 4, box.type.begin());
  box.begin = at;
  box.payload = at + length;
  box.end = at + size;
  return box;
}

// The first match in file order wins, whatever the order of the types. The walk goes on after a
// match, because a broken sibling further on must still make the answer empty.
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

std::optional<std::string> BoxBytes(const TReadOnlyFile& file, const TBox& box,
                                    std::uint64_t limit) {
  // Checked before the string is allocated, so a box's claimed size cannot ask for more memory
  // than the limit. A box without content gives an empty string, not a failure.
  if (box.end - box.payload > limit) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(box.end - box.payload), '\0');
  if (!file.ReadAt(box.payload, bytes.data(), bytes.size())) return std::nullopt;
  return bytes;
}

namespace {

// Entries of a time-to-sample table read at a time.
constexpr std::size_t EntriesPerRead = 8192;

}  // namespace

std::optional<TTrackTimes> TrackTimes(const TReadOnlyFile& file, const TBox& mdia,
                                      const TBox& stbl) {
  // mdhd: version and flags, then the creation and modification times (32 or 64 bits each),
  // then the timescale.
  const std::optional<TBox> mdhd = Child(file, mdia, {"mdhd"});
  std::array<unsigned char, 24> head{};
  if (!mdhd || mdhd->end - mdhd->payload < head.size() ||
      !file.ReadAt(mdhd->payload, head.data(), head.size())) {
    return std::nullopt;
  }
  TTrackTimes times;
  // Version 0 has 4 + 4 + 4 bytes before the timescale, version 1 has 4 + 8 + 8, hence offsets 12
  // and 20; the 24 bytes read cover both. It must be taken now, as the buffer is used again for
  // stts.
  times.timescale = BigEndian(head.data() + (head[0] == 1 ? 20 : 12), 4);
  // stts: version and flags, the count, then a count and a delta for each run of samples.
  const std::optional<TBox> stts = Child(file, stbl, {"stts"});
  if (!stts || stts->end - stts->payload < 8 || !file.ReadAt(stts->payload, head.data(), 8)) {
    return std::nullopt;
  }
  const std::uint64_t count = BigEndian(head.data() + 4, 4);
  // The entries must fit in the box: a payload of 24 bytes has room for (24 - 8) / 8 = 2 of them.
  // Without this the loop would read on into whatever follows the table.
  if (count > (stts->end - stts->payload - 8) / 8) return std::nullopt;
  // One buffer of 64 KiB serves the whole table, so memory use does not grow with the number of
  // entries.
  std::vector<unsigned char> batch(EntriesPerRead * 8);
  for (std::uint64_t done = 0; done < count;) {
    const auto take =
        static_cast<std::size_t>(std::min<std::uint64_t>(EntriesPerRead, count - done));
    if (!file.ReadAt(stts->payload + 8 + done * 8, batch.data(), take * 8)) return std::nullopt;
    for (std::size_t i = 0; i < take; ++i) {
      const std::uint64_t samples = BigEndian(batch.data() + i * 8, 4);
      times.samples += samples;
      // Both factors are 32-bit values, so their product fits in 64 bits. A run of 100 samples
      // with a delta of 1024 adds 102400 ticks.
      times.ticks += samples * BigEndian(batch.data() + i * 8 + 4, 4);
    }
    done += take;
  }
  return times;
}

namespace {

// The length of an MPEG-4 descriptor: up to four bytes of seven bits each.
std::optional<std::size_t> DescriptorLength(const unsigned char* bytes, std::size_t available,
                                            std::size_t& at) {
  // The top bit of a byte says that another follows: 80 80 80 22 gives 34. It leaves `at` after
  // the length bytes, and answers nothing when the data runs out or the fourth byte still asks for
  // more.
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
  // Only the start of the box is read, at most 64 bytes; a decoder configuration that lies beyond
  // them gives no object type.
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
  // These skips may carry `at` past the bytes read; the test before the next tag catches that. The
  // URL's length byte is itself read from the buffer, so that skip needs its own bounds test.
  if ((flags & 0x80u) != 0) at += 2;  // depends on another stream
  if ((flags & 0x40u) != 0 && at < available) at += 1 + std::size_t{bytes[at]};  // a URL
  if ((flags & 0x20u) != 0) at += 2;                                             // an OCR stream
  // The bound is tested again after the length, which may have used up the last byte read.
  if (at >= available || bytes[at++] != 0x04 || !DescriptorLength(bytes.data(), available, at) ||
      at >= available) {
    return std::nullopt;
  }
  return bytes[at];
}

}  // namespace

// The codec name of a sound track: its first sample entry's type, and for "mp4a" the object
// type of its esds box. A sound sample entry of version 0 holds 28 bytes before its boxes,
// version 1 another 16 and version 2 another 36.
std::string SoundCodec(const TReadOnlyFile& file, const TBox& stbl) {
  const std::optional<TBox> stsd = Child(file, stbl, {"stsd"});
  if (!stsd || stsd->end - stsd->payload < 8) return "";
  // The 8 bytes skipped are the version and flags and the entry count; the first entry follows
  // them.
  const std::optional<TBox> entry = BoxAt(file, stsd->payload + 8, stsd->end);
  if (!entry) return "";
  std::string type(entry->type.data(), entry->type.size());
  std::array<unsigned char, 2> version{};
  // The version sits after 6 reserved bytes and a 2-byte data reference index, hence offset 8.
  // When it cannot be read, the plain type is still a usable answer.
  if (type != "mp4a" || entry->end - entry->payload < 28 ||
      !file.ReadAt(entry->payload + 8, version.data(), version.size())) {
    return type;
  }
  const std::uint64_t extra = version[1] == 1 ? 16 : version[1] == 2 ? 36 : 0;
  if (entry->end - entry->payload < 28 + extra) return type;
  std::optional<unsigned> object;
  // The result of the walk is ignored on purpose: an object type found before a broken box still
  // counts.
  EachBox(file, entry->payload + 28 + extra, entry->end, [&](const TBox& box) {
    if (box.Is("esds") && !object) object = ObjectType(file, box);
    return true;
  });
  if (!object) return type;
  constexpr const char* Hex = "0123456789ABCDEF";
  // The object type came from a single byte, so both halves index within the 16 digits: 0x40 gives
  // "mp4a.40".
  return type + "." + Hex[*object >> 4] + Hex[*object & 15u];
}

std::string HandlerType(const TReadOnlyFile& file, const TBox& mdia) {
  // hdlr: version and flags, a pre-defined word, then the handler type.
  const std::optional<TBox> hdlr = Child(file, mdia, {"hdlr"});
  std::string handler(4, '\0');
  if (!hdlr || hdlr->end - hdlr->payload < 12 ||
      !file.ReadAt(hdlr->payload + 8, handler.data(), handler.size())) {
    return "";
  }
  return handler;
}

std::optional<TElement> ElementAt(const TReadOnlyFile& file, std::uint64_t at, std::uint64_t limit,
                                  bool unknownAllowed) {
  std::array<unsigned char, 12> bytes{};
  if (limit <= at) return std::nullopt;
  // The longest head is 12 bytes, an id of 4 and a size of 8. Near the limit fewer are read, and
  // the lengths are then checked against what was read.
  const auto available = static_cast<std::size_t>(std::min<std::uint64_t>(12, limit - at));
  if (available < 2 || !file.ReadAt(at, bytes.data(), available)) return std::nullopt;
  // The length is the number of leading zero bits plus one: 0x1A (00011010) gives 4, 0x81 gives 1.
  // A zero byte gives 9, which both callers below refuse.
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
  // The id keeps its length marker bit, so it compares directly with constants such as ClusterId.
  element.id = BigEndian(bytes.data(), idLength);
  std::uint64_t size = BigEndian(bytes.data() + idLength, sizeLength);
  // In the size the marker bit is cleared instead: 40 02 is two bytes long, the marker is 0x4000
  // and the size 2.
  const std::uint64_t marker = std::uint64_t{1} << (7 * sizeLength);
  size &= marker - 1;
  element.payload = at + idLength + sizeLength;
  // All value bits set is reserved for an unknown size, so the single byte FF is not 127; a real
  // 127 is written as 40 7F.
  if (size == marker - 1) {
    if (!unknownAllowed) return std::nullopt;
    element.unknownSize = true;
    element.end = limit;
    return element;
  }
  // The head was read within the limit, so the subtraction cannot wrap. A size of 0 is accepted:
  // the end still lies past the head, and a loop over elements moves on.
  if (size > limit - element.payload) return std::nullopt;
  element.end = element.payload + size;
  return element;
}

// An element with no content, or more than 8 bytes of it, gives nothing, and the callers choose
// what stands in: 0 for a track's number or type, the scale already held for the timestamp scale.
std::optional<std::uint64_t> ElementNumber(const TReadOnlyFile& file, const TElement& element) {
  const std::uint64_t length = element.end - element.payload;
  std::array<unsigned char, 8> value{};
  if (length < 1 || length > value.size() ||
      !file.ReadAt(element.payload, value.data(), static_cast<std::size_t>(length))) {
    return std::nullopt;
  }
  return BigEndian(value.data(), static_cast<std::size_t>(length));
}

namespace {

constexpr std::uint64_t TrackEntryId = 0xAE;
constexpr std::uint64_t TrackNumberId = 0xD7;
constexpr std::uint64_t TrackTypeId = 0x83;
constexpr std::uint64_t CodecIdId = 0x86;
constexpr std::uint64_t ClusterTimestampId = 0xE7;
constexpr std::uint64_t SimpleBlockId = 0xA3;
constexpr std::uint64_t BlockGroupId = 0xA0;
constexpr std::uint64_t BlockId = 0xA1;
// Codec ids are short ("A_MPEG/L3"); a longer one is read only this far.
constexpr std::size_t MaxCodecId = 32;

// The elements that may follow a cluster in a segment: they end a cluster of unknown size.
bool EndsCluster(std::uint64_t id) {
  // An id not listed here is stepped over as if it were a child of the cluster.
  return id == ClusterId || id == InfoId || id == TracksId || id == EbmlHeaderId ||
         id == SegmentId || id == 0x1C53BB6B /* Cues */ || id == 0x1254C367 /* Tags */ ||
         id == 0x1043A770 /* Chapters */ || id == 0x1941A469 /* Attachments */ ||
         id == 0x114D9B74 /* SeekHead */;
}

// The head of a block: the track number (a variable-length number), a 16-bit timestamp
// relative to the cluster's, the flags and, when the block is laced, its count of frames
// less one.
bool AddBlock(const TReadOnlyFile& file, const TElement& block, std::int64_t clusterTimestamp,
              const std::vector<std::uint64_t>& numbers, std::vector<TBlockTimes>& tracks) {
  // Twelve bytes hold the longest head: 8 for the track number, 2 for the timestamp, 1 for the
  // flags and 1 for the lace count. The shortest takes 4, without a lace count.
  std::array<unsigned char, 12> head{};
  const auto available =
      static_cast<std::size_t>(std::min<std::uint64_t>(head.size(), block.end - block.payload));
  if (available < 4 || !file.ReadAt(block.payload, head.data(), available)) return false;
  std::size_t length = 1;
  for (unsigned char mask = 0x80; mask != 0 && (head[0] & mask) == 0; mask >>= 1) ++length;
  if (length > 8 || length + 3 > available) return false;
  // The marker bit is removed, unlike in an id, because the Tracks element stores the plain
  // number: 0x81 is track 1.
  const std::uint64_t number =
      BigEndian(head.data(), length) & ((std::uint64_t{1} << (7 * length)) - 1);
  // The offset is signed, as a block may lie before its cluster's timestamp: FF F6 is -10, so in a
  // cluster at 5000 the block is at 4990.
  const auto relative = static_cast<std::int16_t>(BigEndian(head.data() + length, 2));
  const unsigned flags = head[length + 2];
  std::uint64_t frames = 1;
  if ((flags & 0x06u) != 0) {
    if (length + 4 > available) return false;
    // The stored count is one less than the frames: a byte of 2 means 3 frames.
    frames = std::uint64_t{head[length + 3]} + 1;
  }
  const auto track = std::find(numbers.begin(), numbers.end(), number);
  if (track == numbers.end()) return true;  // a track the Tracks element does not list
  // The position in `numbers` is used as the index into `tracks`, so the caller must keep both the
  // same length and in the same order.
  TBlockTimes& times = tracks[static_cast<std::size_t>(track - numbers.begin())];
  const std::int64_t timestamp = clusterTimestamp + relative;
  // Blocks need not come in timestamp order, so both ends are compared for each one. The first
  // block sets them outright, or the initial 0 would pass for the earliest time.
  if (times.blocks == 0 || timestamp < times.earliest) times.earliest = timestamp;
  if (times.blocks == 0 || timestamp > times.latest) times.latest = timestamp;
  times.blocks += 1;
  times.frames += frames;
  return true;
}

}  // namespace

std::optional<std::vector<TMatroskaTrack>> MatroskaTrackList(const TReadOnlyFile& file,
                                                             const TElement& list) {
  std::vector<TMatroskaTrack> tracks;
  for (std::uint64_t at = list.payload; at < list.end;) {
    const auto entry = ElementAt(file, at, list.end);
    // One broken entry or field discards the whole list, so a caller never works with part of the
    // tracks.
    if (!entry) return std::nullopt;
    at = entry->end;
    if (entry->id != TrackEntryId) continue;
    TMatroskaTrack track;
    for (std::uint64_t inner = entry->payload; inner < entry->end;) {
      const auto field = ElementAt(file, inner, entry->end);
      if (!field) return std::nullopt;
      if (field->id == TrackTypeId) track.type = ElementNumber(file, *field).value_or(0);
      if (field->id == TrackNumberId) track.number = ElementNumber(file, *field).value_or(0);
      if (field->id == CodecIdId) {
        track.codec.resize(static_cast<std::size_t>(
            std::min<std::uint64_t>(field->end - field->payload, MaxCodecId)));
        if (!file.ReadAt(field->payload, track.codec.data(), track.codec.size())) {
          return std::nullopt;
        }
        // A string element may end in zero bytes.
        track.codec.erase(std::find(track.codec.begin(), track.codec.end(), '\0'),
                          track.codec.end());
      }
      inner = field->end;
    }
    // An entry is kept even when its number, type or codec is absent, so that a track's position
    // in the list matches its position among the file's track entries.
    tracks.push_back(track);
  }
  return tracks;
}

double TBlockTimes::Seconds(std::uint64_t timestampScale) const {
  if (blocks == 0) return 0;
  const auto span = static_cast<double>(latest - earliest);
  // The last block's own length is not in the span, so the average gap is added for it: blocks at
  // 0, 20, 40 and 60 ticks span 60, the share is 20, and at 1000000 ns a tick they play for 0.08
  // s. A single block gives 0.
  const double share = blocks > 1 ? span / static_cast<double>(blocks - 1) : 0;
  return (span + share) * static_cast<double>(timestampScale) / 1e9;
}

std::optional<std::uint64_t> AddClusterBlocks(const TReadOnlyFile& file, const TElement& cluster,
                                              const std::vector<std::uint64_t>& numbers,
                                              std::vector<TBlockTimes>& tracks) {
  // Block timestamps are relative to this value, which stays 0 until the cluster's own timestamp
  // element has been read.
  std::int64_t timestamp = 0;
  for (std::uint64_t at = cluster.payload; at < cluster.end;) {
    const auto element = ElementAt(file, at, cluster.end);
    if (!element) {
      // A recording stopped inside its last block: what came before stands.
      if (cluster.unknownSize) return cluster.end;
      return std::nullopt;
    }
    if (cluster.unknownSize && EndsCluster(element->id)) return at;
    if (element->id == ClusterTimestampId) {
      timestamp = static_cast<std::int64_t>(ElementNumber(file, *element).value_or(0));
    }
    // A block whose head cannot be read ends the cluster with nothing, but the blocks counted
    // before it stay in `tracks`.
    if (element->id == SimpleBlockId && !AddBlock(file, *element, timestamp, numbers, tracks)) {
      return std::nullopt;
    }
    // A group wraps its block among other elements; only the block is counted, against the same
    // cluster timestamp as a simple block.
    if (element->id == BlockGroupId) {
      for (std::uint64_t inner = element->payload; inner < element->end;) {
        const auto child = ElementAt(file, inner, element->end);
        if (!child) return std::nullopt;
        if (child->id == BlockId && !AddBlock(file, *child, timestamp, numbers, tracks)) {
          return std::nullopt;
        }
        inner = child->end;
      }
    }
    at = element->end;
  }
  return cluster.end;
}
