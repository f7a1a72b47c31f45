#include "util/Texts.h"

#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>

namespace {

bool IsDecimalDigit(unsigned char c) { return c >= '0' && c <= '9'; }

bool IsHexDigit(unsigned char c) {
  return IsDecimalDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// A dash passes at any position, so "1-2" is accepted here and it is left to StrToIntBase to turn
// it down.
template <typename Accept>
bool AllBytes(const std::string& text, Accept accept) {
  if (text.empty()) return false;
  for (const unsigned char c : text) {
    if (!accept(c) && c != '-') return false;
  }
  return true;
}

// Expects a byte that already passed the digit check; whatever is neither a decimal digit nor a
// lowercase letter is taken as uppercase, so 'B' gives 11.
std::uint32_t DigitValue(unsigned char c) {
  if (IsDecimalDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// At most this many significant bytes take part in a conversion; the rest is ignored.
constexpr std::size_t kMaxNumberBytes = 8;

struct RandomSource {
  std::mutex mutex;
  std::mt19937_64 engine;
  bool seeded = false;
};

RandomSource& Random() {
  // Built on first use, which C++ makes safe even when several threads arrive together.
  static RandomSource source;
  return source;
}

// Mixes the OS entropy source with the clock, so two runs started in the same second
// still draw different temporary names.
void SeedLocked(RandomSource& source) {
  const auto now = static_cast<std::uint64_t>(
      std::chrono::high_resolution_clock::now().time_since_epoch().count());
  std::array<std::uint32_t, 8> material{};
  try {
    std::random_device device;
    for (auto& word : material) word = device();
  } catch (const std::exception&) {
    // No entropy device: the clock and the address below still differ between runs.
    material[0] = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&source));
  }
  // The clock is folded in with XOR after the draw, so it counts whether or not the entropy device
  // worked.
  material[6] ^= static_cast<std::uint32_t>(now);
  material[7] ^= static_cast<std::uint32_t>(now >> 32);
  std::seed_seq sequence(material.begin(), material.end());
  source.engine.seed(sequence);
  source.seeded = true;
}

// The caller holds the lock and has ruled out an empty alphabet, for which size() - 1 would wrap
// to a huge upper bound.
char DrawLocked(RandomSource& source, const std::string& alphabet) {
  if (!source.seeded) SeedLocked(source);
  std::uniform_int_distribution<std::size_t> position(0, alphabet.size() - 1);
  return alphabet[position(source.engine)];
}

}  // namespace

// For example, ",a,,b," split at "," gives "a", "" and "b", while a text equal to the separator
// gives no pieces at all.
StrArray Split(const std::string& text, const std::string& separator) {
  if (separator.empty() || text.find(separator) == std::string::npos) return {text};
  StrArray pieces;
  std::size_t start = 0;
  std::size_t found = text.find(separator);
  // The leading piece is dropped when the text begins with the separator.
  if (found != 0) pieces.push_back(text.substr(0, found));
  while (true) {
    start = found + separator.size();
    found = text.find(separator, start);
    if (found == std::string::npos) break;
    pieces.push_back(text.substr(start, found - start));
  }
  // The trailing piece is dropped when the text ends with the separator.
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

bool Contains(const std::string& text, const std::string& part) {
  // find reports an empty part at position 0, so without this test it would count as contained.
  if (text.empty() || part.empty()) return false;
  return text.find(part) != std::string::npos;
}

std::string KeepChars(const std::string& text, const std::string& allowed) {
  std::array<bool, 256> keep{};
  for (const unsigned char c : allowed) keep[c] = true;
  std::string result;
  result.reserve(text.size());
  // The unsigned type matters: a plain char may be negative from 0x80 up and would index outside
  // the table.
  for (const unsigned char c : text) {
    if (keep[c]) result.push_back(static_cast<char>(c));
  }
  return result;
}

TUtf8Char DecodeUtf8(const std::string& text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return {lead, 1};
  struct TLead {
    std::size_t length;
    char32_t payloadMask;
    char32_t smallest;  // below it the form is overlong
  };
  TLead form{};
  if (lead >= 0xC2 && lead <= 0xDF) {
    form = {2, 0x1F, 0x80};
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    form = {3, 0x0F, 0x800};
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    form = {4, 0x07, 0x10000};
  } else {
    return {};
  }
  if (text.size() - i < form.length) return {};
  char32_t value = lead & form.payloadMask;
  for (std::size_t k = 1; k < form.length; ++k) {
    const unsigned char next = byte(i + k);
    if ((next & 0xC0u) != 0x80u) return {};
    value = (value << 6) | (next & 0x3Fu);
  }
  if (value < form.smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {};
  return {value, form.length};
}

std::size_t Utf8SequenceLength(const std::string& text, std::size_t i) {
  return DecodeUtf8(text, i).length;
}

std::string FromZeroTerminated(const char* buffer) {
  if (buffer == nullptr) return {};
  return std::string(buffer);
}

char* ToZeroTerminated(const std::string& text) {
  char* buffer = new char[text.size() + 1];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return buffer;
}

std::string IntToText(std::int32_t value) { return std::to_string(value); }

bool IsDecimal(const std::string& text) { return AllBytes(text, IsDecimalDigit); }

bool IsHex(const std::string& text) { return AllBytes(text, IsHexDigit); }

std::string StripLeadingZeros(const std::string& text) {
  const std::size_t first = text.find_first_not_of('0');
  if (first == std::string::npos) return {};
  return text.substr(first);
}

// Hex "FFFFFFFF" sums to 4294967295 and comes back as -1; decimal "123456789" is cut to its first
// eight digits and gives 12345678.
std::int32_t StrToIntBase(const std::string& text, int base) {
  if (base == 10) {
    if (!IsDecimal(text)) return 0;
  } else if (base == 16) {
    if (!IsHex(text)) return 0;
  } else {
    return 0;
  }
  std::string digits = StripLeadingZeros(text);
  if (digits.empty()) return 0;
  if (digits.size() > kMaxNumberBytes) digits.resize(kMaxNumberBytes);
  if (digits.front() == '-') {
    const auto magnitude = static_cast<std::uint32_t>(StrToIntBase(digits.substr(1), base));
    // Negating in unsigned arithmetic wraps instead of overflowing a signed value. A lone "-"
    // recurses with an empty text, which yields 0.
    return static_cast<std::int32_t>(0u - magnitude);
  }
  std::uint32_t sum = 0;
  for (const unsigned char c : digits) {
    // A "-" inside the number has no meaning as a digit: the text is not a number.
    if (c == '-') return 0;
    sum = sum * static_cast<std::uint32_t>(base) + DigitValue(c);
  }
  return static_cast<std::int32_t>(sum);
}

void SeedRandom() {
  RandomSource& source = Random();
  const std::lock_guard<std::mutex> lock(source.mutex);
  SeedLocked(source);
}

char RandomChar(const std::string& alphabet) {
  if (alphabet.empty()) return '\0';
  RandomSource& source = Random();
  const std::lock_guard<std::mutex> lock(source.mutex);
  return DrawLocked(source, alphabet);
}

std::string RandomString(int length, const std::string& alphabet) {
  if (length < 1 || alphabet.empty()) return {};
  std::string result;
  result.reserve(static_cast<std::size_t>(length));
  RandomSource& source = Random();
  // Held for the whole string, so draws by other threads cannot fall in between.
  const std::lock_guard<std::mutex> lock(source.mutex);
  for (int i = 0; i < length; ++i) result.push_back(DrawLocked(source, alphabet));
  return result;
}
