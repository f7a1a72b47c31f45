/*
 * Appends to the caller's arrays in place; both lookups share one linear scan from the front.
 */
#include "util/Arrays.h"

#include <algorithm>

namespace {

template <typename Array, typename Value>
std::int32_t FirstIndex(const Array& array, const Value& value) {
  const auto found = std::find(array.begin(), array.end(), value);
  if (found == array.end()) return -1;
  // Iterator distance is the zero-based position, so 7 in {5, 7, 7} gives 1; the cast needs it to
  // fit 32 signed bits.
  return static_cast<std::int32_t>(found - array.begin());
}

}  // namespace

void AppendInt(IntArray& array, std::int32_t value) { array.push_back(value); }

void AppendStr(StrArray& array, const std::string& text) { array.push_back(text); }

std::int32_t IndexOfInt(const IntArray& array, std::int32_t value) {
  return FirstIndex(array, value);
}

std::int32_t IndexOfStr(const StrArray& array, const std::string& text) {
  return FirstIndex(array, text);
}
