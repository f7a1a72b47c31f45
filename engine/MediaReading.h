// The structure of media files, read a header at a time from a file opened for reading: the
// boxes of ISO base media files (MP4, fragmented MP4) and the EBML elements of Matroska. The
// scan of a recording and the check of its conversion both read through these, so that the
// two agree on what a box, an element or a block is.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/Descriptors.h"

class TReadOnlyFile {
 public:
  // Usable() is false for anything that cannot be opened or is not a plain file.
  explicit TReadOnlyFile(const std::string& path);
  bool Usable() const { return usable_; }
  std::uint64_t Size() const { return size_; }
  // Exactly `length` bytes at `offset`, or false.
  bool ReadAt(std::uint64_t offset, void* into, std::size_t length) const;

 private:
  UniqueFd fd_;
  std::uint64_t size_ = 0;
  bool usable_ = false;
};

std::uint64_t BigEndian(const unsigned char* bytes, std::size_t count);

// ---- ISO base media boxes: a 32-bit size (or 1 and a 64-bit size after the type), a type ----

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
// overruns the stretch. A size of 0 ("up to the end") is not taken.
std::optional<TBox> BoxAt(const TReadOnlyFile& file, std::uint64_t at, std::uint64_t end);

// Hands each box laid end to end over [begin, end) to `visit`; false when they do not fill it
// exactly or `visit` answers false.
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
                          std::initializer_list<std::string_view> types);

// The content of a small box, read whole; nothing when it is larger than `limit`.
std::optional<std::string> BoxBytes(const TReadOnlyFile& file, const TBox& box,
                                    std::uint64_t limit);

// A track's media timescale (mdhd) and, from its sample table (stts), how many samples it
// holds and how many ticks they play for.
struct TTrackTimes {
  std::uint64_t timescale = 0;
  std::uint64_t samples = 0;
  std::uint64_t ticks = 0;
};
std::optional<TTrackTimes> TrackTimes(const TReadOnlyFile& file, const TBox& mdia,
                                      const TBox& stbl);

// The handler type of a track's media (hdlr): "vide", "soun", ...; "" when unreadable.
std::string HandlerType(const TReadOnlyFile& file, const TBox& mdia);

// The codec name of a sound track: its first sample entry's type ("ac-3", "Opus", ...), and
// for "mp4a" a "." and the two hex digits of the object type its esds box names ("mp4a.40"
// for AAC); "" when it has none.
std::string SoundCodec(const TReadOnlyFile& file, const TBox& stbl);

// ---- Matroska: EBML elements of a variable-length id and size -------------------------------

inline constexpr std::uint64_t EbmlHeaderId = 0x1A45DFA3;
inline constexpr std::uint64_t SegmentId = 0x18538067;
inline constexpr std::uint64_t InfoId = 0x1549A966;
inline constexpr std::uint64_t TracksId = 0x1654AE6B;
inline constexpr std::uint64_t ClusterId = 0x1F43B675;
inline constexpr std::uint64_t TimestampScaleId = 0x2AD7B1;
inline constexpr std::uint64_t VideoTrackType = 1;
inline constexpr std::uint64_t AudioTrackType = 2;
// Nanoseconds of a timestamp tick when the file does not say.
inline constexpr std::uint64_t DefaultTimestampScale = 1000000;

struct TElement {
  std::uint64_t id = 0;
  std::uint64_t payload = 0;
  std::uint64_t end = 0;
  bool unknownSize = false;  // then `end` is the limit it was read within
};

// The element at `at` within `limit`. A size of all ones is "unknown", which ffmpeg writes
// first and replaces only when it ends a file: taken only when `unknownAllowed`.
std::optional<TElement> ElementAt(const TReadOnlyFile& file, std::uint64_t at, std::uint64_t limit,
                                  bool unknownAllowed = false);

// An unsigned integer element of up to 8 bytes.
std::optional<std::uint64_t> ElementNumber(const TReadOnlyFile& file, const TElement& element);

struct TMatroskaTrack {
  std::uint64_t number = 0;
  std::uint64_t type = 0;  // VideoTrackType, AudioTrackType, ...
  std::string codec;       // "V_MPEG4/ISO/AVC", "A_AAC", ...; "" when it does not say
};
// The entries of a Tracks element, in order; nothing when its elements overrun it.
std::optional<std::vector<TMatroskaTrack>> MatroskaTrackList(const TReadOnlyFile& file,
                                                             const TElement& tracks);

// What the blocks of one Matroska track hold: its frames (laced ones counted one by one) and
// the earliest and latest timestamp of a block, in ticks of the file's timestamp scale.
struct TBlockTimes {
  std::uint64_t frames = 0;
  std::uint64_t blocks = 0;
  std::int64_t earliest = 0;
  std::int64_t latest = 0;
  // The seconds the blocks play for: the span of their timestamps and one block's share more.
  double Seconds(std::uint64_t timestampScale) const;
};

// Adds the blocks of one cluster to `tracks` (indexed as `numbers`: the track numbers in the
// order of the Tracks element). A cluster of unknown size ends at the first element that is
// no child of a cluster. Answers where the cluster ends; nothing when its elements are broken.
std::optional<std::uint64_t> AddClusterBlocks(const TReadOnlyFile& file, const TElement& cluster,
                                              const std::vector<std::uint64_t>& numbers,
                                              std::vector<TBlockTimes>& tracks);
