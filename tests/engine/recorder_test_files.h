// Reading what the stand-in scripts of the recorder and remuxer tests leave behind.
#pragma once

#include <fstream>
#include <string>

#include "util/Arrays.h"

// One element per line, without the line ends; empty for a missing file.
inline StrArray ReadLines(const std::string& path) {
  StrArray lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}
