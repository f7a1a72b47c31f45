// streams.json content as it may be found on disk: TextToStreams must never crash, and
// whatever it accepts is a fresh catalogue that survives being written and read again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "catalogue/Functionality.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const TStreams streams = TextToStreams(text);
  for (const TStream& stream : streams) {
    FuzzCheck(stream.status == "idle" && !stream.monitor && stream.recorder == nullptr,
              "a loaded stream is not idle, unmonitored and without a recorder");
  }
  FuzzCheck(SameStoredFields(streams, TextToStreams(StreamsToText(streams))),
            "a loaded catalogue changes when it is saved and loaded again");
  return 0;
}
