#pragma once
// QUIC variable-length integers (RFC 9000 section 16), used by every HTTP/3 and WebTransport
// framing layer above QUIC. Decoding never reads past the given bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace mce::webtransport {

inline constexpr std::uint64_t kMaxVarint = (std::uint64_t{1} << 62) - 1;

// Number of bytes the varint starting with `first` occupies.
constexpr std::size_t varint_length_from_first(std::uint8_t first) {
  return std::size_t{1} << (first >> 6);
}

// Smallest encoding length of v (v must be <= kMaxVarint).
constexpr std::size_t varint_size(std::uint64_t v) {
  return v < 64 ? 1 : v < 16384 ? 2 : v < (1u << 30) ? 4 : 8;
}

struct VarintRead {
  std::uint64_t value;
  std::size_t length;
};

// Decodes one varint at the start of `in`; nullopt when `in` is too short to hold it.
inline std::optional<VarintRead> read_varint(std::span<const std::uint8_t> in) {
  if (in.empty()) return std::nullopt;
  std::size_t len = varint_length_from_first(in[0]);
  if (in.size() < len) return std::nullopt;
  std::uint64_t v = in[0] & 0x3f;
  for (std::size_t i = 1; i < len; ++i) v = (v << 8) | in[i];
  return VarintRead{v, len};
}

// Writes v in its smallest form at `out` (which has room for 8 bytes); returns the length.
inline std::size_t write_varint(std::uint8_t* out, std::uint64_t v) {
  std::size_t len = varint_size(v);
  std::uint8_t prefix = len == 1 ? 0x00 : len == 2 ? 0x40 : len == 4 ? 0x80 : 0xc0;
  for (std::size_t i = len; i-- > 0;) {
    out[i] = static_cast<std::uint8_t>(v & 0xff);
    v >>= 8;
  }
  out[0] |= prefix;
  return len;
}

inline void append_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  std::uint8_t tmp[8];
  std::size_t n = write_varint(tmp, v);
  out.insert(out.end(), tmp, tmp + n);
}

}  // namespace mce::webtransport
