// settings.txt content as it may be found on disk: ParseSettings must never crash, and the
// settings it gives back must be written and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "catalogue/Functionality.h"
#include "fuzz/FuzzSupport.h"
#include "util/Texts.h"

namespace {

bool Same(const TSettings& a, const TSettings& b) {
  return a.videosDir == b.videosDir && a.dateFormat == b.dateFormat &&
         a.maxResolution == b.maxResolution && a.minResolution == b.minResolution &&
         a.streamTimeout == b.streamTimeout;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const TSettings settings = ParseSettings(text);
  const StrArray lines = Split(text, "\n");
  // Either the whole default set, or the directory exactly as the first line has it.
  FuzzCheck(Same(settings, DefaultSettings()) || (!lines.empty() && settings.videosDir == lines[0]),
            "the directory is neither the default nor the first line");
  FuzzCheck(Same(settings, ParseSettings(SettingsToText(settings))),
            "settings change when they are saved and loaded again");
  return 0;
}
