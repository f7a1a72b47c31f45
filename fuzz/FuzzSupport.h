// Shared pieces of the fuzz targets: a loud failure libFuzzer records as a crash, a
// filter that turns arbitrary bytes into valid UTF-8, and a comparison of catalogues.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "catalogue/Functionality.h"
#include "util/Files.h"
#include "util/Texts.h"

// Prints what went wrong and aborts, so that libFuzzer saves the input as a crash.
[[noreturn]] inline void FuzzFail(const char* what) {
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

inline void FuzzCheck(bool condition, const char* what) {
  if (!condition) FuzzFail(what);
}

// For code that reads files: writes the input to a file of this process in the working
// directory (a scratch one under fuzz.sh) and answers its path.
inline std::string WriteFuzzInput(const std::string& bytes) {
  static const std::string path = "fuzz-input-" + std::to_string(::getpid());
  WriteAllText(path, bytes);
  return path;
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
