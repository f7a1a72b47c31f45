// The check of a converted file on arbitrary bytes, read from a real file as a conversion
// is: it must never crash or overrun, a file is never a whole MP4 and a whole Matroska file
// at once, and a whole file followed by one byte more is whole no longer.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "engine/Containers.h"
#include "fuzz/FuzzSupport.h"
#include "util/Files.h"

namespace {

// One file per process in the working directory, which fuzz.sh makes a scratch one.
const std::string& InputPath() {
  static const std::string path = "whole-container-" + std::to_string(::getpid()) + ".input";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  WriteAllText(InputPath(), bytes);
  const std::optional<TContainerTracks> mp4 = WholeContainerTracks(InputPath(), "mp4");
  const std::optional<TContainerTracks> mkv = WholeContainerTracks(InputPath(), "mkv");
  FuzzCheck(!(mp4 && mkv), "whole as MP4 and as Matroska");
  FuzzCheck(!IsWholeContainer(InputPath(), "ts"), "a transport stream taken as converted");
  for (const std::optional<TContainerTracks>& tracks : {mp4, mkv}) {
    if (tracks) FuzzCheck(tracks->video >= 0 && tracks->audio >= 0, "a negative track count");
  }
  if (mp4 || mkv) {
    WriteAllText(InputPath(), bytes + '\0');
    FuzzCheck(!IsWholeContainer(InputPath(), mp4 ? "mp4" : "mkv"), "a byte past the end is whole");
  }
  return 0;
}
