#pragma once
// A QUIC connection ID as a hash map key: the bytes inline (an ID has at most 20), so a look-up
// builds no string and allocates nothing, and a hash keyed per process, since the first ID of a
// connection is chosen by the peer and must not let it pick IDs that all land in one bucket.

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "webtransport/mix64.h"

namespace mce::webtransport {

struct CidKey {
  explicit CidKey(const ngtcp2_cid& cid) : len(static_cast<std::uint8_t>(cid.datalen)) {
    std::memcpy(data.data(), cid.data, cid.datalen);
  }
  bool operator==(const CidKey&) const = default;

  std::uint8_t len;
  // Bytes past len are zero, so that equal IDs compare and hash equal as whole arrays.
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> data{};
};

class CidHash {
 public:
  explicit CidHash(std::uint64_t seed = 0) : seed_(seed) {}
  std::size_t operator()(const CidKey& k) const {
    std::uint64_t w[3] = {};
    std::memcpy(w, k.data.data(), k.data.size());
    std::uint64_t h = seed_ ^ k.len;
    for (std::uint64_t x : w) h = mix64(h ^ x);
    return static_cast<std::size_t>(h);
  }

 private:
  std::uint64_t seed_;
};

}  // namespace mce::webtransport
