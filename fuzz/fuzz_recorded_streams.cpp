// The scan of a recording's transport stream on arbitrary bytes, read from a real file: it
// must never crash or overrun, and each stream it names is a PID that exists, named once,
// whose first packet lies whole inside the file, in the order of those packets.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "engine/TransportStreams.h"
#include "fuzz/FuzzSupport.h"
#include "util/Files.h"

namespace {

const std::string& InputPath() {
  static const std::string path = "recorded-streams-" + std::to_string(::getpid()) + ".input";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  WriteAllText(InputPath(), std::string(reinterpret_cast<const char*>(data), size));
  const std::vector<TRecordedStream> streams = RecordedStreams(InputPath());
  std::set<unsigned> pids;
  std::uint64_t previous = 0;
  for (const TRecordedStream& stream : streams) {
    FuzzCheck(stream.pid < 8192, "a PID of more than 13 bits");
    FuzzCheck(pids.insert(stream.pid).second, "a stream named twice");
    FuzzCheck(stream.firstPacket + 188 <= size, "a first packet beyond the end");
    FuzzCheck(data[stream.firstPacket] == 0x47, "a first packet without its sync byte");
    FuzzCheck(stream.firstPacket >= previous, "streams out of the order of their packets");
    previous = stream.firstPacket;
  }
  return 0;
}
