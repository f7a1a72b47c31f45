#include <fcntl.h>
#include <locale.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <utility>

#include "catalogue/Functionality.h"
#include "util/Descriptors.h"
#include "util/Files.h"
#include "util/GuiSeams.h"
#include "util/Texts.h"

TStreams Streams;
std::recursive_mutex StreamsLock;

// ---- TStream ---------------------------------------------------------------------------

TStreamId NewStreamId() {
  // Whichever thread makes a record.
  static std::atomic<TStreamId> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// A recorder has one owner, so a copy starts without one.
TStream::TStream(const TStream& other)
    : id(other.id),
      name(other.name),
      link(other.link),
      format(other.format),
      fullDur(other.fullDur),
      monitor(other.monitor),
      time(other.time),
      status(other.status),
      retryTimer(other.retryTimer),
      durationTimer(other.durationTimer) {}

TStream& TStream::operator=(const TStream& other) {
  if (this == &other) return *this;
  id = other.id;
  name = other.name;
  link = other.link;
  format = other.format;
  fullDur = other.fullDur;
  monitor = other.monitor;
  time = other.time;
  status = other.status;
  recorder.reset();
  retryTimer = other.retryTimer;
  durationTimer = other.durationTimer;
  return *this;
}

TStream::~TStream() = default;

void LockStreams() { StreamsLock.lock(); }
void UnlockStreams() { StreamsLock.unlock(); }

// ---- streams.json writing ----------------------------------------------------------------

namespace {

// Appends the text as a JSON string. Runs of bytes that need no escape are copied in one
// go, which keeps saving a large catalogue fast.
void AppendQuoted(std::string& out, const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '"';
  std::size_t runStart = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 32 && byte != '"' && byte != '\\') continue;
    out.append(text, runStart, i - runStart);
    runStart = i + 1;
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHex[byte >> 4];
        out += kHex[byte & 15];
    }
  }
  out.append(text, runStart, std::string::npos);
  out += '"';
}

void AppendMember(std::string& out, const char* key, const std::string& value) {
  out += "    \"";
  out += key;
  out += "\" : ";
  AppendQuoted(out, value);
}

void AppendObject(std::string& out, const TStream& stream) {
  out += "  {\n";
  AppendMember(out, "name", stream.name);
  out += ",\n";
  AppendMember(out, "link", stream.link);
  out += ",\n";
  AppendMember(out, "format", stream.format);
  out += ",\n    \"fullDur\" : ";
  out += stream.fullDur ? "true" : "false";
  out += ",\n";
  AppendMember(out, "time", stream.time);
  out += "\n  }";
}

}  // namespace

std::string StreamsToText(const TStreams& streams) {
  std::size_t size = 3;
  for (const TStream& stream : streams) {
    // The fixed part of one object is about 100 bytes; escapes may add a little more.
    size +=
        128 + stream.name.size() + stream.link.size() + stream.format.size() + stream.time.size();
  }
  std::string out;
  out.reserve(size);
  out += "[\n";
  for (std::size_t i = 0; i < streams.size(); ++i) {
    AppendObject(out, streams[i]);
    if (i + 1 < streams.size()) out += ',';
    out += '\n';
  }
  out += ']';
  return out;
}

// ---- streams.json reading ----------------------------------------------------------------

namespace {

// Deeper documents are refused: nothing in a catalogue needs them, and a hostile file
// should not make the reader work through millions of levels.
constexpr std::size_t kMaxDepth = 64;

// The five stored members, in file order.
enum Member : unsigned { kName, kLink, kFormat, kFullDur, kTime, kOther };
constexpr unsigned kAllMembers =
    (1u << kName) | (1u << kLink) | (1u << kFormat) | (1u << kFullDur) | (1u << kTime);

Member MemberOf(std::string_view key) {
  if (key == "name") return kName;
  if (key == "link") return kLink;
  if (key == "format") return kFormat;
  if (key == "fullDur") return kFullDur;
  if (key == "time") return kTime;
  return kOther;
}

std::string& TextField(TStream& stream, Member member) {
  switch (member) {
    case kName:
      return stream.name;
    case kLink:
      return stream.link;
    case kFormat:
      return stream.format;
    default:
      return stream.time;
  }
}

// Bytes that stand for themselves inside a JSON string: not a quote, not a backslash, not a
// control character, and ASCII (longer UTF-8 sequences are checked one by one).
constexpr std::array<bool, 256> kPlainStringBytes = [] {
  std::array<bool, 256> plain{};
  for (unsigned byte = 0x20; byte < 0x80; ++byte) plain[byte] = byte != '"' && byte != '\\';
  return plain;
}();

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

void AppendUtf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Whether a number with a fraction or an exponent, or a long integer, is finite as a double: like
// any JSON reader that keeps numbers as doubles, we refuse 1e999. Read in the C locale, whatever
// the program's own locale says about decimal points.
bool IsFiniteNumber(const char* start, const char* stop) {
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
  const std::string number(start, stop);
  const double value = cLocale != locale_t{} ? strtod_l(number.c_str(), nullptr, cLocale)
                                             : std::strtod(number.c_str(), nullptr);
  return std::isfinite(value);
}

// What a JSON number stands for in a catalogue.
enum class NumberKind { kInteger, kOther, kInvalid };

// A number given for a text field: its decimal text when it is an integer, also one beyond 64
// bits; otherwise it is no text. Past the range of a double (over 300 digits) it is refused as
// 1e999 is.
NumberKind ClassifyNumber(const char* start, const char* stop, bool integral,
                          std::string* decimal) {
  const bool shortInteger = integral && stop - start < 19;  // 18 digits always fit a double
  if (!shortInteger && !IsFiniteNumber(start, stop)) return NumberKind::kInvalid;
  if (!integral) return NumberKind::kOther;
  if (decimal != nullptr) {
    // JSON allows no leading zeros, so the digits as written are the decimal text; only
    // "-0" is written otherwise.
    const std::string_view digits(start, static_cast<std::size_t>(stop - start));
    decimal->assign(digits == "-0" ? std::string_view("0") : digits);
  }
  return NumberKind::kInteger;
}

// A strict JSON reader (RFC 8259, UTF-8, an optional byte-order mark at the start) that fills
// the streams while it walks the text, with no document tree and no copy of a string that has
// no escape in it. It leans on the text's terminating NUL: every step compares the byte it is
// at before it moves on, and a NUL never matches, so the reader cannot run past the end; a NUL
// inside the document is malformed anyway, and one after it ends the text.
// As in a parsed document, a member given twice counts with its last value.
class StreamsParser {
 public:
  explicit StreamsParser(const std::string& text)
      : text_(text), at_(text.c_str()), end_(text.c_str() + text.size()) {}

  // False when the text is not a catalogue by the reading rules.
  bool Parse(TStreams& streams) {
    if (Byte() == 0xEF && !(Eat('\xEF') && Eat('\xBB') && Eat('\xBF'))) return false;
    SkipSpace();
    if (!Eat('[')) return false;
    SkipSpace();
    if (!Eat(']')) {
      do {
        SkipSpace();
        if (!Eat('{') || !ParseStream(streams.emplace_back())) return false;
        SkipSpace();
      } while (Eat(','));
      if (!Eat(']')) return false;
    }
    SkipSpace();
    // A tail of NUL bytes still reads (a file whose end was zero-filled by a crash while it
    // was being written); anything else after the document, after a NUL too, is no catalogue.
    while (at_ != end_ && *at_ == '\0') ++at_;
    return at_ == end_;
  }

 private:
  unsigned char Byte() const { return static_cast<unsigned char>(*at_); }

  bool Eat(char c) {
    if (*at_ != c) return false;
    ++at_;
    return true;
  }

  void SkipSpace() {
    while (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t') ++at_;
  }

  bool Literal(std::string_view word) {
    for (const char c : word) {
      if (!Eat(c)) return false;
    }
    return true;
  }

  // An element of the top-level array, after its "{".
  bool ParseStream(TStream& stream) {
    unsigned seen = 0;
    unsigned invalid = 0;
    SkipSpace();
    if (!Eat('}')) {
      do {
        SkipSpace();
        Member member = kOther;
        if (!Eat('"') || !ParseKey(member)) return false;
        SkipSpace();
        if (!Eat(':')) return false;
        SkipSpace();
        bool fits = false;
        if (!ParseMemberValue(stream, member, fits)) return false;
        if (member != kOther) {
          seen |= 1u << member;
          invalid = fits ? invalid & ~(1u << member) : invalid | (1u << member);
        }
        SkipSpace();
      } while (Eat(','));
      if (!Eat('}')) return false;
    }
    return seen == kAllMembers && invalid == 0;
  }

  // A key, after its opening quote. Keys without escapes are compared where they stand.
  bool ParseKey(Member& member) {
    const char* start = at_;
    while (kPlainStringBytes[Byte()]) ++at_;
    if (*at_ == '"') {
      member = MemberOf(std::string_view(start, static_cast<std::size_t>(at_ - start)));
      ++at_;
      return true;
    }
    at_ = start;
    if (!ParseString(&key_)) return false;
    member = MemberOf(key_);
    return true;
  }

  // A member's value; fits tells whether it is a value of the member's type.
  bool ParseMemberValue(TStream& stream, Member member, bool& fits) {
    const bool text = member != kFullDur && member != kOther;
    switch (*at_) {
      case '"':
        ++at_;
        fits = text;
        return ParseString(text ? &TextField(stream, member) : nullptr);
      case 't':
      case 'f': {
        const bool value = *at_ == 't';
        if (!Literal(value ? "true" : "false")) return false;
        fits = member == kFullDur;
        if (fits) stream.fullDur = value;
        return true;
      }
      case 'n':
        return Literal("null");
      case '{':
      case '[':
        return SkipValue(2);
      default: {
        const char* start = at_;
        bool integral = false;
        if (!ScanNumber(integral)) return false;
        const NumberKind kind =
            ClassifyNumber(start, at_, integral, text ? &TextField(stream, member) : nullptr);
        fits = text && kind == NumberKind::kInteger;
        return kind != NumberKind::kInvalid;
      }
    }
  }

  // Passes over plain bytes eight at a time while eight whole bytes of the text are left.
  void SkipPlainWords() {
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHighs = 0x8080808080808080u;
    const auto hasZero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    while (end_ - at_ >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, at_, sizeof word);
      // Any byte below 0x20, 0x80 or above, a quote or a backslash stops the skip; the
      // byte loop finds which one it is.
      const std::uint64_t special = ((word - kOnes * 0x20) & ~word) | word |
                                    hasZero(word ^ (kOnes * '"')) | hasZero(word ^ (kOnes * '\\'));
      if ((special & kHighs) != 0) return;
      at_ += 8;
    }
  }

  // A string, after its opening quote, into out (nothing is kept when out is null).
  bool ParseString(std::string* out) {
    if (out != nullptr) out->clear();
    const char* run = at_;
    for (;;) {
      SkipPlainWords();
      while (kPlainStringBytes[Byte()]) ++at_;
      if (*at_ == '"') {
        if (out != nullptr) out->append(run, at_);
        ++at_;
        return true;
      }
      if (*at_ == '\\') {
        if (out != nullptr) out->append(run, at_);
        ++at_;
        if (!ParseEscape(out)) return false;
        run = at_;
      } else if (Byte() >= 0x80) {
        const std::size_t length =
            Utf8SequenceLength(text_, static_cast<std::size_t>(at_ - text_.c_str()));
        if (length == 0) return false;
        at_ += length;
      } else {
        return false;  // a control character, or the end of the text
      }
    }
  }

  // An escape, after its backslash.
  bool ParseEscape(std::string* out) {
    char replacement = 0;
    switch (*at_) {
      case '"':
      case '\\':
      case '/':
        replacement = *at_;
        break;
      case 'b':
        replacement = '\b';
        break;
      case 'f':
        replacement = '\f';
        break;
      case 'n':
        replacement = '\n';
        break;
      case 'r':
        replacement = '\r';
        break;
      case 't':
        replacement = '\t';
        break;
      case 'u':
        return ParseUnicodeEscape(out);
      default:
        return false;
    }
    ++at_;
    if (out != nullptr) *out += replacement;
    return true;
  }

  // Four hexadecimal digits after "\u", or -1.
  std::int32_t Hex4() {
    std::int32_t code = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = HexValue(*at_);
      if (digit < 0) return -1;
      ++at_;
      code = code * 16 + digit;
    }
    return code;
  }

  // "\u" and a code; one from U+D800 to U+DBFF must be followed by "\u" and one from U+DC00
  // to U+DFFF (together one character above U+FFFF); a lone surrogate is malformed.
  bool ParseUnicodeEscape(std::string* out) {
    ++at_;  // the u
    std::int32_t code = Hex4();
    if (code < 0 || (code >= 0xDC00 && code <= 0xDFFF)) return false;
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (!Eat('\\') || !Eat('u')) return false;
      const std::int32_t low = Hex4();
      if (low < 0xDC00 || low > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    if (out != nullptr) AppendUtf8(*out, static_cast<std::uint32_t>(code));
    return true;
  }

  // The JSON number grammar; integral tells whether it has neither fraction nor exponent.
  bool ScanNumber(bool& integral) {
    Eat('-');
    if (!Eat('0')) {
      if (!IsDigit(*at_)) return false;
      while (IsDigit(*at_)) ++at_;
    }
    integral = true;
    if (Eat('.')) {
      if (!IsDigit(*at_)) return false;
      while (IsDigit(*at_)) ++at_;
      integral = false;
    }
    if (Eat('e') || Eat('E')) {
      if (!Eat('+')) Eat('-');
      if (!IsDigit(*at_)) return false;
      while (IsDigit(*at_)) ++at_;
      integral = false;
    }
    return true;
  }

  // Any JSON value inside a container at the given depth; checked, and nothing is kept.
  bool SkipValue(std::size_t depth) {
    switch (*at_) {
      case '"':
        ++at_;
        return ParseString(nullptr);
      case '{':
      case '[':
        return SkipContainer(depth + 1);
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default: {
        const char* start = at_;
        bool integral = false;
        return ScanNumber(integral) &&
               ClassifyNumber(start, at_, integral, nullptr) != NumberKind::kInvalid;
      }
    }
  }

  // An object or an array that itself sits at the given depth.
  bool SkipContainer(std::size_t depth) {
    if (depth > kMaxDepth) return false;
    const bool object = *at_ == '{';
    const char close = object ? '}' : ']';
    ++at_;
    SkipSpace();
    if (Eat(close)) return true;
    do {
      SkipSpace();
      if (object) {
        if (!Eat('"') || !ParseString(nullptr)) return false;
        SkipSpace();
        if (!Eat(':')) return false;
        SkipSpace();
      }
      if (!SkipValue(depth)) return false;
      SkipSpace();
    } while (Eat(','));
    return Eat(close);
  }

  const std::string& text_;
  const char* at_;
  const char* const end_;
  std::string key_;  // a key with escapes, once they are resolved
};

}  // namespace

TStreams TextToStreams(const std::string& text) {
  TStreams streams;
  // Room for as many streams as the shortest possible objects would make of the text (up to
  // a bound), so that the array is not moved while it fills; pages never filled are never
  // touched, so they cost no memory.
  streams.reserve(std::min<std::size_t>(text.size() / 56 + 1, 1u << 16));
  if (!StreamsParser(text).Parse(streams)) return {};
  return streams;
}

// ---- streams.json on disk -----------------------------------------------------------------

namespace {

// Writes the bytes to a new file; answers 0 or the errno of the failure (EEXIST: the name is
// taken).
int WriteNewFile(const std::string& path, const std::string& bytes) {
  // Private: the catalogue it copies may have been readable by its owner alone.
  const UniqueFd file(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file.Valid()) return errno;
  int error = WriteAll(file.Get(), bytes);
  if (error == 0) error = FlushFile(file.Get());
  if (error == 0) return 0;
  unlink(path.c_str());
  return error;
}

// The next save replaces a file we could not understand; its bytes stay beside it under a
// name no earlier kept copy has. Answers why no copy could be written (nothing on success).
std::error_code KeepAside(const std::string& path, const std::string& bytes) {
  const std::string base = KeptAsideName(path);
  int error = EEXIST;
  for (std::int32_t n = 1; n <= 1000 && error == EEXIST; ++n) {
    error = WriteNewFile(n == 1 ? base : base + "-" + IntToText(n), bytes);
  }
  return std::error_code(error, std::generic_category());
}

// "[" and "]" with only JSON whitespace around and between them.
bool IsEmptyCatalogueText(const std::string& text) {
  std::string rest;
  for (const char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') rest += c;
    if (rest.size() > 2) return false;
  }
  return rest == "[]";
}

// Why the streams.json found at start-up (unreadable, or not understood and not copied) must
// outlive the saves of this run, while it still stands where a save would replace it (it
// could not be moved aside either); no error while it is out of the way.
std::error_code unkeptStreamsFile;
const char* unkeptStreamsWhat = "";

// Moves the file out of the way; when even that fails, saves refuse to replace it for the
// rest of the run.
void MoveUnkeptAside(const std::string& path, const std::error_code& reason, const char* what) {
  try {
    MoveAside(path);
    unkeptStreamsFile.clear();
  } catch (const std::system_error& error) {
    // Gone meanwhile: nothing is left to keep.
    const bool gone = error.code() == std::errc::no_such_file_or_directory;
    unkeptStreamsFile = gone ? std::error_code() : reason;
    unkeptStreamsWhat = what;
  }
}

constexpr const char* UnreadableWhat = "could not be read";
constexpr const char* NotUnderstoodWhat = "could not be understood nor copied";

}  // namespace

std::string StreamsFile() { return BaseDir() + "streams.json"; }

void LoadStreams() {
  const std::lock_guard<std::recursive_mutex> lock(StreamsLock);
  const std::string path = StreamsFile();
  RemoveStaleTemporaries(path);
  unkeptStreamsFile.clear();
  std::string text;
  try {
    text = ReadAllText(path);
  } catch (const std::system_error& error) {
    // Missing (a dangling link included): a new catalogue. Present but unreadable: the
    // file must outlive the saves of this run.
    Streams.clear();
    if (error.code() != std::errc::no_such_file_or_directory) {
      MoveUnkeptAside(path, error.code(), UnreadableWhat);
    }
    return;
  }
  Streams = TextToStreams(text);
  if (Streams.empty() && !text.empty() && !IsEmptyCatalogueText(text)) {
    // No copy (a full disk, say): the file itself moves aside, which takes no room, or else
    // stays untouched.
    const std::error_code failed = KeepAside(path, text);
    if (failed) MoveUnkeptAside(path, failed, NotUnderstoodWhat);
  }
}

void SaveStreams() {
  const std::lock_guard<std::recursive_mutex> lock(StreamsLock);
  const std::string path = StreamsFile();
  if (unkeptStreamsFile) {
    MoveUnkeptAside(path, unkeptStreamsFile, unkeptStreamsWhat);
    if (unkeptStreamsFile) {
      throw std::system_error(unkeptStreamsFile,
                              "\"" + path + "\" " + unkeptStreamsWhat + " and is kept as it is");
    }
  }
  WriteFileAtomic(path, StreamsToText(Streams));
}

// ---- catalogue operations -----------------------------------------------------------------

void AppendStream(const TStream& stream) {
  const std::lock_guard<std::recursive_mutex> lock(StreamsLock);
  Streams.push_back(stream);
  Streams.back().id = NewStreamId();
}

void AppendStream(TStream&& stream) {
  const std::lock_guard<std::recursive_mutex> lock(StreamsLock);
  Streams.push_back(std::move(stream));
  Streams.back().id = NewStreamId();
}

void DeleteStream(std::int32_t position) {
  const std::lock_guard<std::recursive_mutex> lock(StreamsLock);
  if (position < 0 || static_cast<std::size_t>(position) >= Streams.size()) return;
  Streams.erase(Streams.begin() + position);
}

TStreams WithoutStreams(TStreams& streams, const IntArray& positions) {
  const std::lock_guard<std::recursive_mutex> lock(StreamsLock);
  std::vector<bool> removed(streams.size(), false);
  for (const std::int32_t position : positions) {
    if (position >= 0 && static_cast<std::size_t>(position) < streams.size()) {
      removed[position] = true;
    }
  }
  TStreams result;
  result.reserve(streams.size());
  for (std::size_t i = 0; i < streams.size(); ++i) {
    if (!removed[i]) result.push_back(std::move(streams[i]));
  }
  return result;
}

std::int32_t FindStream(const std::string& name) {
  for (std::size_t i = 0; i < Streams.size(); ++i) {
    if (Streams[i].name == name) return static_cast<std::int32_t>(i);
  }
  return -1;
}

std::int32_t FindStreamById(TStreamId id) {
  for (std::size_t i = 0; i < Streams.size(); ++i) {
    if (Streams[i].id == id) return static_cast<std::int32_t>(i);
  }
  return -1;
}

bool HasStream(const std::string& name) { return FindStream(name) != -1; }

void CopyStream(const std::string& name, TStream& record) {
  const std::int32_t position = FindStream(name);
  if (position != -1) record = Streams[position];
}

bool NameTaken(const TStreams& streams, const TStream& candidate,
               std::optional<TStreamId> leaveOut) {
  for (const TStream& stream : streams) {
    if (stream.name == candidate.name && stream.id != leaveOut) return true;
  }
  return false;
}

bool IsUnsafeLink(const std::string& link) {
  if (!link.empty() && (link.front() == '-' || link.front() == '@')) return true;
  for (const char c : link) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 32 || byte == 127) return true;
  }
  return false;
}

bool ValidateStream(const TStreams& streams, const TStream& candidate,
                    std::optional<TStreamId> leaveOut) {
  const char* refusal = nullptr;
  if (candidate.name.empty()) {
    refusal = "Stream name can't be empty.";
  } else if (candidate.link.empty()) {
    refusal = "Stream link can't be empty.";
  } else if (NameTaken(streams, candidate, leaveOut)) {
    refusal = StreamAlreadyAddedText;
  } else if (!candidate.fullDur && candidate.time == "00:00:00") {
    refusal = "Download time can't be 00:00:00.";
  } else if (IsUnsafeLink(candidate.link)) {
    // streamlink would read such a link as an option or an argument file.
    refusal =
        "Stream link can't begin with \"-\" or \"@\" or contain spaces or control "
        "characters.";
  }
  if (refusal == nullptr) return true;
  ShowMessage(refusal);
  return false;
}

// ---- time texts ---------------------------------------------------------------------------

std::string Pad2(std::int32_t value) {
  const std::string text = IntToText(value);
  return text.size() == 1 ? "0" + text : text;
}

std::string FormatTime(std::int32_t hours, std::int32_t minutes, std::int32_t seconds) {
  return Pad2(hours) + ":" + Pad2(minutes) + ":" + Pad2(seconds);
}

THms ParseTime(const std::string& text) {
  const StrArray parts = Split(text, ":");
  if (parts.size() < 3) return {};
  return {StrToIntBase(parts[0], 10), StrToIntBase(parts[1], 10), StrToIntBase(parts[2], 10)};
}

std::int64_t TimeToMs(const std::string& text) {
  const THms hms = ParseTime(text);
  return std::int64_t{hms.hours} * 3600000 + std::int64_t{hms.minutes} * 60000 +
         std::int64_t{hms.seconds} * 1000;
}
