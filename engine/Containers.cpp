#include "engine/Containers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// An MP4 index larger than this is no index ffmpeg wrote for a recording (ten hours of
// video take a few megabytes); reading it would only cost memory.
constexpr std::uint64_t MaxIndexBytes = 256u << 20;

class TReadOnlyFile {
 public:
  explicit TReadOnlyFile(const std::string& path) {
    do {
      fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    } while (fd_ < 0 && errno == EINTR);
    struct stat info {};
    if (fd_ >= 0 && ::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode)) {
      size_ = static_cast<std::uint64_t>(info.st_size);
      usable_ = true;
    }
  }
  ~TReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  TReadOnlyFile(const TReadOnlyFile&) = delete;
  TReadOnlyFile& operator=(const TReadOnlyFile&) = delete;

  bool Usable() const { return usable_; }
  std::uint64_t Size() const { return size_; }

  // Exactly `length` bytes at `offset`, or false.
  bool ReadAt(std::uint64_t offset, void* into, std::size_t length) const {
    auto* bytes = static_cast<unsigned char*>(into);
    while (length > 0) {
      const ssize_t got = ::pread(fd_, bytes, length, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      bytes += got;
      offset += static_cast<std::uint64_t>(got);
      length -= static_cast<std::size_t>(got);
    }
    return true;
  }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  bool usable_ = false;
};

std::uint64_t BigEndian(const unsigned char* bytes, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

// ---- MP4: boxes of a 32-bit size (or 1 and a 64-bit size after the type) and a type -------

struct TBox {
  std::string_view type;  // into the buffer it was read from
  std::uint64_t begin = 0;
  std::uint64_t payload = 0;  // where the content starts
  std::uint64_t end = 0;
};

struct TBoxHeader {
  std::array<char, 4> type{};
  std::uint64_t size = 0;    // of the whole box
  std::uint64_t length = 0;  // of the header: 8, or 16 with a 64-bit size
};

// The header of the box at `at` of a stretch that ends at `end`, its bytes taken by
// `read(offset, into, count)`; nothing when the header or the box overruns the stretch. A
// size of 0 ("up to the end") is not something ffmpeg leaves in a whole file.
template <typename TRead>
std::optional<TBoxHeader> BoxHeaderAt(std::uint64_t at, std::uint64_t end, const TRead& read) {
  std::array<unsigned char, 16> bytes{};
  if (end - at < 8 || !read(at, bytes.data(), 8)) return std::nullopt;
  TBoxHeader header;
  header.size = BigEndian(bytes.data(), 4);
  header.length = 8;
  if (header.size == 1) {
    if (end - at < 16 || !read(at + 8, bytes.data() + 8, 8)) return std::nullopt;
    header.size = BigEndian(bytes.data() + 8, 8);
    header.length = 16;
  }
  if (header.size < header.length || header.size > end - at) return std::nullopt;
  std::copy_n(bytes.begin() + 4, 4, header.type.begin());
  return header;
}

// The boxes laid end to end over [begin, end) of a buffer, or nothing when they do not fill
// it exactly.
std::optional<std::vector<TBox>> BoxesIn(std::string_view bytes, std::uint64_t begin,
                                         std::uint64_t end) {
  const auto fromBuffer = [&](std::uint64_t offset, unsigned char* into, std::size_t count) {
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), count, into);
    return true;
  };
  std::vector<TBox> boxes;
  for (std::uint64_t at = begin; at < end;) {
    const std::optional<TBoxHeader> header = BoxHeaderAt(at, end, fromBuffer);
    if (!header) return std::nullopt;
    boxes.push_back({bytes.substr(at + 4, 4), at, at + header->length, at + header->size});
    at += header->size;
  }
  return boxes;
}

const TBox* Find(const std::vector<TBox>& boxes, std::string_view type) {
  for (const TBox& box : boxes) {
    if (box.type == type) return &box;
  }
  return nullptr;
}

// Every chunk offset of the sample table (stco, or co64 for large files) lies inside media
// data, so the index speaks of bytes that were written.
bool ChunksInside(std::string_view index, const TBox& stbl,
                  const std::vector<std::pair<std::uint64_t, std::uint64_t>>& media) {
  const auto children = BoxesIn(index, stbl.payload, stbl.end);
  if (!children) return false;
  const TBox* table = Find(*children, "stco");
  const std::size_t width = table != nullptr ? 4 : 8;
  if (table == nullptr) table = Find(*children, "co64");
  if (table == nullptr || table->end - table->payload < 8) return false;
  const auto* data = reinterpret_cast<const unsigned char*>(index.data());
  const std::uint64_t count = BigEndian(data + table->payload + 4, 4);
  if (count > (table->end - table->payload - 8) / width) return false;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t offset = BigEndian(data + table->payload + 8 + i * width, width);
    bool inside = false;
    for (const auto& [begin, end] : media) inside = inside || (offset >= begin && offset < end);
    if (!inside) return false;
  }
  return true;
}

// The boxes of each level that leads from a track to its sample table.
std::optional<TBox> SampleTable(std::string_view index, const TBox& trak) {
  TBox box = trak;
  for (const std::string_view type : {"mdia", "minf", "stbl"}) {
    const auto level = BoxesIn(index, box.payload, box.end);
    const TBox* inner = level ? Find(*level, type) : nullptr;
    if (inner == nullptr) return std::nullopt;
    box = *inner;
  }
  return box;
}

bool IsWholeMp4(const TReadOnlyFile& file) {
  // The top level, read header by header: ftyp, mdat and moov (ffmpeg writes the index last).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> media;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> moov;
  bool ftyp = false;
  const auto fromFile = [&](std::uint64_t offset, unsigned char* into, std::size_t count) {
    return file.ReadAt(offset, into, count);
  };
  for (std::uint64_t at = 0; at < file.Size();) {
    const std::optional<TBoxHeader> box = BoxHeaderAt(at, file.Size(), fromFile);
    if (!box) return false;
    const std::string_view type(box->type.data(), box->type.size());
    if (at == 0) ftyp = type == "ftyp";
    if (type == "mdat") media.emplace_back(at + box->length, at + box->size);
    if (type == "moov") {
      if (moov) return false;
      moov.emplace(at + box->length, at + box->size);
    }
    at += box->size;
  }
  if (!ftyp || !moov || moov->second - moov->first > MaxIndexBytes) return false;

  std::string index(moov->second - moov->first, '\0');
  if (!file.ReadAt(moov->first, index.data(), index.size())) return false;
  const auto children = BoxesIn(index, 0, index.size());
  if (!children || Find(*children, "mvhd") == nullptr) return false;
  bool track = false;
  for (const TBox& box : *children) {
    if (box.type != "trak") continue;
    const std::optional<TBox> stbl = SampleTable(index, box);
    if (!stbl || !ChunksInside(index, *stbl, media)) return false;
    track = true;
  }
  return track;
}

// ---- Matroska: EBML elements of a variable-length id and size ------------------------------

constexpr std::uint64_t EbmlHeaderId = 0x1A45DFA3;
constexpr std::uint64_t SegmentId = 0x18538067;
constexpr std::uint64_t InfoId = 0x1549A966;
constexpr std::uint64_t TracksId = 0x1654AE6B;
constexpr std::uint64_t ClusterId = 0x1F43B675;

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

bool IsWholeMatroska(const TReadOnlyFile& file) {
  const auto header = ElementAt(file, 0, file.Size());
  if (!header || header->id != EbmlHeaderId) return false;
  const auto segment = ElementAt(file, header->end, file.Size());
  if (!segment || segment->id != SegmentId || segment->end != file.Size()) return false;
  bool info = false;
  bool tracks = false;
  bool cluster = false;
  for (std::uint64_t at = segment->payload; at < segment->end;) {
    const auto element = ElementAt(file, at, segment->end);
    if (!element) return false;
    info = info || element->id == InfoId;
    tracks = tracks || element->id == TracksId;
    cluster = cluster || element->id == ClusterId;
    at = element->end;
  }
  return info && tracks && cluster;
}

}  // namespace

bool IsWholeContainer(const std::string& path, const std::string& format) {
  const TReadOnlyFile file(path);
  if (!file.Usable() || file.Size() == 0) return false;
  if (format == "mp4") return IsWholeMp4(file);
  if (format == "mkv") return IsWholeMatroska(file);
  return false;
}
