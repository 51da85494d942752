// HTTP/3 frames on a stream, fed in pieces of any size: the frames handed on (and the DATA bytes)
// are the same however the stream is cut, and every SETTINGS payload parses the same after our own
// encoding of it.

#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "webtransport/h3_codec.h"

using namespace mce::webtransport;

namespace {

struct Recorder : FrameReader::Handler {
  explicit Recorder(bool check_settings = true) : check_settings(check_settings) {}
  bool check_settings;
  std::vector<std::uint8_t> log;  // a transcript of everything handed on
  std::vector<std::vector<std::uint8_t>> settings_payloads;
  std::uint64_t on_frame(std::uint64_t type, std::span<const std::uint8_t> payload) override {
    log.push_back(0xF0);
    append_frame_header(log, type, payload.size());
    log.insert(log.end(), payload.begin(), payload.end());
    if (type == kFrameSettings && check_settings) {
      auto settings = parse_settings(payload);
      if (!settings) return kH3SettingsError;
      // Our encoding of what was read is one whole frame that reads back to the same settings.
      const auto encoded = encode_settings_frame(*settings);
      FrameReader again;
      Recorder inner(false);
      FUZZ_CHECK(again.feed(encoded, inner) == 0);
      FUZZ_CHECK(again.at_frame_boundary());
      FUZZ_CHECK(inner.settings_payloads.size() == 1);
      FUZZ_CHECK(parse_settings(inner.settings_payloads[0]) == settings);
    }
    if (type == kFrameSettings) settings_payloads.emplace_back(payload.begin(), payload.end());
    return 0;
  }
  std::uint64_t on_data(std::span<const std::uint8_t> chunk) override {
    // DATA arrives in pieces; the transcript records the bytes only.
    log.insert(log.end(), chunk.begin(), chunk.end());
    return 0;
  }
  std::uint64_t on_frame_start(std::uint64_t type, std::uint64_t length) override {
    log.push_back(0xF1);
    append_frame_header(log, type, length);
    return 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::size_t max_payload = in.ConsumeIntegralInRange<std::size_t>(0, 4096);
  const auto cuts = in.ConsumeIntegral<std::uint32_t>();
  const std::vector<std::uint8_t> stream = in.ConsumeRemainingBytes<std::uint8_t>();

  FrameReader whole(max_payload);
  Recorder a;
  const std::uint64_t err_whole = whole.feed(stream, a);

  FrameReader pieces(max_payload);
  Recorder b;
  std::uint64_t err_pieces = 0;
  std::size_t at = 0;
  std::uint32_t c = cuts;
  while (at < stream.size() && err_pieces == 0) {
    const std::size_t n = std::min<std::size_t>(stream.size() - at, 1 + (c & 0x1f));
    c = (c >> 5) | (c << 27);
    err_pieces = pieces.feed(std::span(stream).subspan(at, n), b);
    at += n;
  }
  FUZZ_CHECK(err_whole == err_pieces);
  if (err_whole == 0) {
    FUZZ_CHECK(a.log == b.log);
    FUZZ_CHECK(whole.at_frame_boundary() == pieces.at_frame_boundary());
  }
  return 0;
}
