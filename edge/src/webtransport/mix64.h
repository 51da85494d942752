#pragma once
// The splitmix64 finalizer: every input bit reaches every output bit. The keyed hashes of
// peer-chosen values (connection IDs, source addresses) are built from it.

#include <cstdint>

namespace mce::webtransport {

inline std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

}  // namespace mce::webtransport
