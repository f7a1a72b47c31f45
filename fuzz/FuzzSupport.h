// Shared pieces of the fuzz targets: a loud failure libFuzzer records as a crash, a
// filter that turns arbitrary bytes into valid UTF-8, and a comparison of catalogues.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "catalogue/Functionality.h"

// Prints what went wrong and aborts, so that libFuzzer saves the input as a crash.
[[noreturn]] inline void FuzzFail(const char* what) {
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

inline void FuzzCheck(bool condition, const char* what) {
  if (!condition) FuzzFail(what);
}

// Length of the valid UTF-8 sequence at text[i] (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0 when the byte there starts none.
inline std::size_t Utf8SequenceLength(const std::string& text, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = at(i);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (at(i + 1) < low || at(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  return length;
}

// Keeps every valid sequence and drops each byte that does not start one.
inline std::string ValidUtf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t length = Utf8SequenceLength(text, i);
    if (length == 0) {
      ++i;
      continue;
    }
    out.append(text, i, length);
    i += length;
  }
  return out;
}

// The five fields streams.json stores, compared byte for byte.
inline bool SameStoredFields(const TStreams& a, const TStreams& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].link != b[i].link || a[i].format != b[i].format ||
        a[i].fullDur != b[i].fullDur || a[i].time != b[i].time) {
      return false;
    }
  }
  return true;
}
