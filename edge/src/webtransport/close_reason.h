#pragma once
// Why a connection (or its session) ended. The text is what logs and callers read; the kind is
// what code decides on, so that a change of wording can never move a failure into another count.

#include <cstdint>
#include <string>

namespace mce::webtransport {

enum class CloseKind : std::uint8_t {
  TlsFailed,         // the TLS handshake failed (certificate refused, protocol error)
  HandshakeTimeout,  // the QUIC/TLS handshake did not finish in time
  SessionTimeout,    // the handshake finished, but no WebTransport session was set up in time
  Other,             // the peer closed, idle time-out, a QUIC or HTTP/3 error, the application
};

struct CloseReason {
  CloseKind kind = CloseKind::Other;
  std::string text;
};

}  // namespace mce::webtransport
