// Capsules on a CONNECT stream (the payload of its DATA frames), fed in pieces: the same capsules
// come out however the bytes are cut, no value kept in memory is larger than a close capsule may
// be, and every close capsule's value parses.

#include <fuzzer/FuzzedDataProvider.h>

#include <vector>

#include "fuzz_support.h"
#include "webtransport/h3_codec.h"

using namespace mce::webtransport;

namespace {

struct Run {
  std::vector<std::vector<std::uint8_t>> seen;
  bool ok = true;
};

void take(Run& run, const CapsuleReader::Capsule& c) {
  FUZZ_CHECK(c.value.size() <= 4 + 1024);
  std::vector<std::uint8_t> record;
  append_frame_header(record, c.type, c.value.size());
  record.insert(record.end(), c.value.begin(), c.value.end());
  run.seen.push_back(std::move(record));
  if (c.type == kCapsuleCloseSession) {
    auto close = parse_close_session(c.value);
    FUZZ_CHECK(close.has_value());
    FUZZ_CHECK(close->message.size() + 4 == c.value.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto cuts = in.ConsumeIntegral<std::uint32_t>();
  const std::vector<std::uint8_t> stream = in.ConsumeRemainingBytes<std::uint8_t>();

  CapsuleReader whole;
  Run a;
  a.ok = whole.feed(stream, [&](const CapsuleReader::Capsule& c) { take(a, c); });

  CapsuleReader pieces;
  Run b;
  std::size_t at = 0;
  std::uint32_t c = cuts;
  while (at < stream.size() && b.ok) {
    const std::size_t n = std::min<std::size_t>(stream.size() - at, 1 + (c & 0x3f));
    c = (c >> 6) | (c << 26);
    b.ok = pieces.feed(std::span(stream).subspan(at, n),
                       [&](const CapsuleReader::Capsule& cap) { take(b, cap); });
    at += n;
  }
  FUZZ_CHECK(a.ok == b.ok);
  if (a.ok) FUZZ_CHECK(a.seen == b.seen);
  return 0;
}
