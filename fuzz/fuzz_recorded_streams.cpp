// The scan of a recording on arbitrary bytes, read from a real file: it must never crash or
// overrun; a faithful scan names a stream; in a transport stream each stream it names is a
// PID that exists, named once, whose first packet lies whole inside the file, in the order of
// those packets; elementary audio is one stream, and any other container's stream has its
// first data inside the file; what it finds unfaithful names a PID that exists, and the whole
// frames end inside the file.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "engine/TransportStreams.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const TRecordingScan scan =
      ScanRecording(WriteFuzzInput(std::string(reinterpret_cast<const char*>(data), size)));
  std::set<unsigned> pids;
  std::uint64_t previous = 0;
  FuzzCheck(scan.unfaithful != TUnfaithful::none || !scan.streams.empty(),
            "a faithful recording without a stream");
  FuzzCheck(scan.wholeBytes <= size, "whole frames beyond the end");
  for (const TRecordedStream& stream : scan.streams) {
    FuzzCheck(stream.seconds >= 0 && stream.seconds < 1e12, "a stream's time out of all bounds");
    if (scan.container != TContainer::transportStream) {
      FuzzCheck(stream.firstPacket < size, "a stream's first data beyond the end");
      continue;
    }
    FuzzCheck(stream.pid < 8192, "a PID of more than 13 bits");
    FuzzCheck(pids.insert(stream.pid).second, "a stream named twice");
    FuzzCheck(stream.firstPacket + 188 <= size, "a first packet beyond the end");
    FuzzCheck(data[stream.firstPacket] == 0x47, "a first packet without its sync byte");
    FuzzCheck(stream.firstPacket >= previous, "streams out of the order of their packets");
    previous = stream.firstPacket;
  }
  FuzzCheck(scan.container != TContainer::elementaryAudio || scan.streams.size() == 1,
            "elementary audio of other than one stream");
  FuzzCheck(scan.unfaithfulPid < 8192, "an unfaithful stream of a PID of more than 13 bits");
  FuzzCheck(scan.unfaithful != TUnfaithful::none || scan.unfaithfulPid == 0,
            "an unfaithful stream named without a reason");
  return 0;
}
