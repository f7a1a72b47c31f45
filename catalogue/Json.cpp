// The text of streams.json: the writer of its fixed layout and the strict reader.
#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "catalogue/Functionality.h"
#include "util/Texts.h"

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
