#pragma once
// The identity of a peer from its leaf certificate, read with the same X.509 parser (GnuTLS) that
// verified the handshake, so what identifies a peer is exactly what was verified.

#include <gnutls/gnutls.h>

#include <cstdint>
#include <span>

#include "transport/transport.h"

namespace mce::webtransport {

// The identity in one DER certificate. A certificate that does not parse, or whose subject
// alternative name extension does not, yields has_certificate with no subject alternative name.
transport::PeerIdentity leaf_identity(std::span<const std::uint8_t> der);

// The identity of the peer of a handshake that has completed (full or resumed): its leaf only,
// the first certificate of the peer's list, whose key signed the handshake (on resumption, the
// leaf the ticket carries). Every other certificate the peer sent is ignored.
transport::PeerIdentity session_peer_identity(gnutls_session_t session);

}  // namespace mce::webtransport
