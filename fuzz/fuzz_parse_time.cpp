// A stored recording length: ParseTime and TimeToMs on arbitrary text must agree with each
// other, never overflow, and read back what FormatTime writes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "catalogue/Functionality.h"
#include "fuzz/FuzzSupport.h"
#include "util/Texts.h"

namespace {

bool Same(const THms& a, const THms& b) {
  return a.hours == b.hours && a.minutes == b.minutes && a.seconds == b.seconds;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const THms time = ParseTime(text);
  if (Split(text, ":").size() < 3) FuzzCheck(Same(time, THms{}), "fewer than three parts");
  const std::int64_t expected = std::int64_t{time.hours} * 3600000 +
                                std::int64_t{time.minutes} * 60000 +
                                std::int64_t{time.seconds} * 1000;
  FuzzCheck(TimeToMs(text) == expected, "TimeToMs disagrees with ParseTime");
  FuzzCheck(Same(time, ParseTime(FormatTime(time.hours, time.minutes, time.seconds))),
            "FormatTime and ParseTime do not round-trip");
  return 0;
}
