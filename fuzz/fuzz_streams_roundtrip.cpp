// Any catalogue with valid UTF-8 texts is written by StreamsToText and read back by
// TextToStreams with its five stored fields unchanged, byte for byte.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "catalogue/Functionality.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  TStreams streams(provider.ConsumeIntegralInRange<std::size_t>(0, 8));
  for (TStream& stream : streams) {
    stream.name = ValidUtf8(provider.ConsumeRandomLengthString(64));
    stream.link = ValidUtf8(provider.ConsumeRandomLengthString(64));
    stream.format = ValidUtf8(provider.ConsumeRandomLengthString(8));
    stream.fullDur = provider.ConsumeBool();
    stream.time = ValidUtf8(provider.ConsumeRandomLengthString(12));
  }
  const std::string text = StreamsToText(streams);
  FuzzCheck(SameStoredFields(streams, TextToStreams(text)),
            "TextToStreams(StreamsToText(x)) differs from x");
  return 0;
}
