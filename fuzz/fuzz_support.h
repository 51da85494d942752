#pragma once
// Helpers shared by the fuzz targets: quiet logging, views of the input, and a check that aborts
// (so libFuzzer records the input) when an invariant of the code under test does not hold.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "debug_logging/debug_logging.h"

namespace mce::fuzz {

inline void silence_edge_log() {
  for (auto c : {log::Category::BaseWebtransport, log::Category::ChannelSession,
                 log::Category::PacketHandler}) {
    log::set_threshold(c, 255);
  }
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline std::span<const std::uint8_t> as_bytes(const std::uint8_t* data, std::size_t size) {
  return {data, size};
}

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz invariant violated at %s:%d: %s\n", file, line, what);
  std::abort();
}

}  // namespace mce::fuzz

#define FUZZ_CHECK(cond) \
  ((cond) ? (void)0 : ::mce::fuzz::fail(#cond, __FILE__, __LINE__))
