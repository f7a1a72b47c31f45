// The check of a converted file on arbitrary bytes, read from a real file as a conversion
// is: it must never crash or overrun, a file is never a whole MP4 and a whole Matroska file
// at once, and a whole file followed by one byte more is whole no longer.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/Containers.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string path = WriteFuzzInput(bytes);
  const std::optional<TContainerTracks> mp4 = WholeContainerTracks(path, "mp4");
  const std::optional<TContainerTracks> mkv = WholeContainerTracks(path, "mkv");
  FuzzCheck(!(mp4 && mkv), "whole as MP4 and as Matroska");
  FuzzCheck(!WholeContainerTracks(path, "ts").has_value(), "a transport stream taken as converted");
  if (mp4 || mkv) {
    WriteFuzzInput(bytes + '\0');
    FuzzCheck(!WholeContainerTracks(path, mp4 ? "mp4" : "mkv").has_value(),
              "a byte past the end is whole");
  }
  return 0;
}
