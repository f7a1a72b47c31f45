// Split and StrToIntBase, the routines under every file and time parser. Split is compared
// with a plain reference; StrToIntBase is checked against strtoul where the two must agree,
// and for leading zeros, refusals and the IntToText round trip.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "util/Texts.h"

namespace {

// Every piece between separators, then the empty first and last one dropped.
StrArray ReferenceSplit(const std::string& text, const std::string& separator) {
  // An empty separator would match at every position without advancing i, so the loop below would
  // never end.
  if (separator.empty()) return {text};
  StrArray pieces;
  std::string piece;
  bool found = false;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, separator.size(), separator) == 0) {
      pieces.push_back(piece);
      piece.clear();
      i += separator.size();
      found = true;
    } else {
      piece += text[i++];
    }
  }
  // Text without a separator comes back whole, even when empty, and skips the trimming below.
  if (!found) return {text};
  pieces.push_back(piece);
  // At most one empty piece goes from each end: with separator ",", ",,a" leaves "" and "a", while
  // "," alone leaves nothing.
  if (pieces.front().empty()) pieces.erase(pieces.begin());
  if (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
  return pieces;
}

// Keeps out the signs, spaces and "0x" prefix that strtoul would accept; unsigned char keeps
// isxdigit defined for bytes above 127.
bool OnlyDigits(const std::string& text, int base) {
  if (text.empty()) return false;
  for (const unsigned char c : text) {
    const bool digit = base == 10 ? (c >= '0' && c <= '9') : std::isxdigit(c) != 0;
    if (!digit) return false;
  }
  return true;
}

void CheckNumber(const std::string& text) {
  for (const int base : {10, 16}) {
    const std::int32_t value = StrToIntBase(text, base);
    const bool accepted = base == 10 ? IsDecimal(text) : IsHex(text);
    // One-way check, since an accepted text such as "0" also gives 0.
    if (!accepted) FuzzCheck(value == 0, "a refused text does not give 0");
    FuzzCheck(StrToIntBase("00" + text, base) == value, "leading zeros change the value");
    if (OnlyDigits(text, base)) {
      std::string digits = StripLeadingZeros(text);
      // Cutting follows the stripping, so leading zeros use up none of the eight: "00123456789"
      // becomes "12345678". Eight hex digits fit 32 bits, and "FFFFFFFF" is expected as -1.
      if (digits.size() > 8) digits.resize(8);
      const auto expected = static_cast<std::int32_t>(std::strtoul(digits.c_str(), nullptr, base));
      FuzzCheck(value == expected, "the value is not that of the first eight digits");
    }
  }
  for (const int base : {0, 2, 8, 36}) {
    FuzzCheck(StrToIntBase(text, base) == 0, "an unsupported base gives a value");
  }
  const std::int32_t value = StrToIntBase(text, 10);
  // Both limits are eight characters long, counting the minus sign.
  if (value >= -9999999 && value <= 99999999) {
    FuzzCheck(StrToIntBase(IntToText(value), 10) == value, "IntToText does not read back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  // May be empty, which reaches the empty-separator case.
  const std::string separator = provider.ConsumeRandomLengthString(4);
  const std::string text = provider.ConsumeRemainingBytesAsString();
  FuzzCheck(Split(text, separator) == ReferenceSplit(text, separator),
            "Split disagrees with the reference");
  CheckNumber(text);
  CheckNumber(separator);
  return 0;
}
