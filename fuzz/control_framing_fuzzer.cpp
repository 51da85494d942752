// The control stream as the connection reads it: bytes arrive in pieces of any size into the fixed
// buffer, and every complete packet comes out whole, in order, and ending with the delimiter.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "relay/control_framing.h"

using namespace mce;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::silence_edge_log();
  FuzzedDataProvider in(data, size);
  // A small buffer most of the time, so that "full without a delimiter" is reached often.
  const std::size_t capacity = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::size_t>(4, 64)
                                                : relay::kControlBufferSize;
  std::vector<std::uint8_t> buffer(capacity);
  std::size_t queued = 0;
  std::string all;  // every byte fed, to check that packets are cut from the stream faithfully
  std::vector<std::string> packets;
  bool discarded = false;
  while (in.remaining_bytes() > 0) {
    const std::size_t piece = in.ConsumeIntegralInRange<std::size_t>(1, 97);
    const std::string bytes = in.ConsumeBytesAsString(std::min(piece, capacity - queued));
    std::memcpy(buffer.data() + queued, bytes.data(), bytes.size());
    all += bytes;
    const std::size_t before = queued + bytes.size();
    queued = relay::frame_control_packets(buffer, before, [&](std::string packet) {
      FUZZ_CHECK(packet.size() >= relay::kControlDelimiter.size());
      FUZZ_CHECK(packet.ends_with(relay::kControlDelimiter));
      FUZZ_CHECK(packet.find(relay::kControlDelimiter) == packet.size() - 4);
      FUZZ_CHECK(relay::describe_utf8_error(packet).empty());
      packets.push_back(std::move(packet));
    });
    FUZZ_CHECK(queued <= before);
    FUZZ_CHECK(queued < capacity);
    if (queued == 0 && before == capacity) discarded = true;
  }
  // Without a discarded overflow, the packets are exactly the valid prefixes of the stream.
  if (!discarded) {
    std::size_t at = 0;
    std::size_t next = 0;
    while (true) {
      const auto end = all.find(relay::kControlDelimiter, at);
      if (end == std::string::npos) break;
      const std::string expected = all.substr(at, end + 4 - at);
      if (relay::describe_utf8_error(expected).empty()) {
        FUZZ_CHECK(next < packets.size());
        FUZZ_CHECK(packets[next] == expected);
        ++next;
      }
      at = end + 4;
    }
    FUZZ_CHECK(next == packets.size());
    FUZZ_CHECK(queued == all.size() - at);
  }
  return 0;
}
