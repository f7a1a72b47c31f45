// The program's icon as PNG files embedded at build time (generated from ui/icon/*.png).
#pragma once

#include <cstddef>

struct TIconImage {
  const unsigned char* bytes;
  std::size_t size;
};

extern const TIconImage KestrolaIconImages[];
extern const std::size_t KestrolaIconImageCount;
