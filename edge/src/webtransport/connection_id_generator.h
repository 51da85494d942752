#pragma once
// Where the connection IDs this side chooses come from: the first ID of a server connection, the
// ID a Retry names, and every further ID a connection announces. The owner of the connection-ID
// table (the dispatcher) owns the generator and hands it to its connections, so that one place
// decides what an ID looks like; a table per network loop can then make IDs that say which loop
// owns them. Stateless reset tokens are not its business: they stay keyed by the reset secret.

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>

#include <cstddef>

namespace mce::webtransport {

// The length of every connection ID the edge issues. Short-header packets carry no length, so the
// dispatcher reads their destination ID with this length.
inline constexpr std::size_t kConnectionIdLen = 16;

class ConnectionIdGenerator {
 public:
  virtual ~ConnectionIdGenerator() = default;
  // Fills `cid` with a new ID of `len` bytes (at most NGTCP2_MAX_CIDLEN); false when none could
  // be made.
  virtual bool generate(ngtcp2_cid& cid, std::size_t len) = 0;
};

// Unpredictable IDs from the TLS library's random generator: an observer cannot link the IDs of
// one connection to each other.
class RandomConnectionIds final : public ConnectionIdGenerator {
 public:
  bool generate(ngtcp2_cid& cid, std::size_t len) override {
    if (len > NGTCP2_MAX_CIDLEN) return false;
    cid.datalen = len;
    return gnutls_rnd(GNUTLS_RND_RANDOM, cid.data, len) == 0;
  }
};

}  // namespace mce::webtransport
