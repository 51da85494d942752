// Header blocks as the session layer decodes them through nghttp3 (dynamic table of capacity 0),
// and the peer's encoder stream. A block that decodes re-encodes to one that decodes to the same
// header list.

#include <fuzzer/FuzzedDataProvider.h>

#include <vector>

#include "fuzz_support.h"
#include "webtransport/qpack_codec.h"

using namespace mce::webtransport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const bool encoder_stream_first = in.ConsumeBool();
  const std::size_t limit = in.ConsumeIntegralInRange<std::size_t>(0, 70000);
  QpackDecoder decoder(limit);
  if (encoder_stream_first) {
    const auto encoder_bytes = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 64));
    (void)decoder.read_encoder_stream(encoder_bytes);
  }
  const auto block = in.ConsumeRemainingBytes<std::uint8_t>();
  auto headers = decoder.decode(0, block);
  if (!headers) return 0;
  std::size_t total = 0;
  for (const auto& [name, value] : *headers) total += name.size() + value.size() + 32;
  FUZZ_CHECK(total <= limit);

  QpackEncoder encoder;
  auto encoded = encoder.encode(4, *headers);
  FUZZ_CHECK(encoded.has_value());
  QpackDecoder again(limit);
  auto back = again.decode(4, *encoded);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == *headers);
  return 0;
}
