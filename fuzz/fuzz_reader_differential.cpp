// Holds TextToStreams against the reader built on nlohmann's SAX parser: for any bytes the
// two give the same catalogue, or both none. Catalogue-shaped inputs reach the members'
// rules; arbitrary ones the JSON grammar.
#include <cstddef>
#include <cstdint>
#include <string>

#include "catalogue/Functionality.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/NlohmannReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  FuzzCheck(SameStoredFields(TextToStreams(text), nlohmann_reference::NlohmannTextToStreams(text)),
            "TextToStreams and the nlohmann reader disagree");
  return 0;
}
