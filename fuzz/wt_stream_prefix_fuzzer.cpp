// The prefix of a stream (stream type or WebTransport signal, then the session id) as the session
// layer reads it: one varint at a time, byte by byte as stream data arrives. Reading it so must
// give what one read of the whole bytes gives, and our own encoding of each value reads back.

#include <fuzzer/FuzzedDataProvider.h>

#include <vector>

#include "fuzz_support.h"
#include "webtransport/varint.h"

using namespace mce::webtransport;

namespace {

// The session layer's way: bytes are appended to the stream's prefix buffer until it holds a
// whole varint.
std::vector<std::uint64_t> read_incrementally(std::span<const std::uint8_t> stream,
                                              std::size_t piece) {
  std::vector<std::uint64_t> out;
  std::vector<std::uint8_t> prefix;
  while (!stream.empty()) {
    auto chunk = stream.first(std::min(piece, stream.size()));
    stream = stream.subspan(chunk.size());
    while (!chunk.empty()) {
      prefix.push_back(chunk[0]);
      chunk = chunk.subspan(1);
      FUZZ_CHECK(prefix.size() <= 8);
      if (auto v = read_varint(prefix)) {
        FUZZ_CHECK(v->length == prefix.size());
        out.push_back(v->value);
        prefix.clear();
      }
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::size_t piece = in.ConsumeIntegralInRange<std::size_t>(1, 16);
  const auto stream = in.ConsumeRemainingBytes<std::uint8_t>();

  std::vector<std::uint64_t> whole;
  std::span<const std::uint8_t> rest(stream);
  while (auto v = read_varint(rest)) {
    FUZZ_CHECK(v->value <= kMaxVarint);
    FUZZ_CHECK(v->length == varint_length_from_first(rest[0]));
    whole.push_back(v->value);
    rest = rest.subspan(v->length);
  }
  FUZZ_CHECK(rest.size() < 8);
  FUZZ_CHECK(read_incrementally(stream, piece) == whole);

  for (std::uint64_t value : whole) {
    std::vector<std::uint8_t> encoded;
    append_varint(encoded, value);
    FUZZ_CHECK(encoded.size() == varint_size(value));
    auto back = read_varint(encoded);
    FUZZ_CHECK(back && back->value == value && back->length == encoded.size());
  }
  return 0;
}
