#pragma once
// The edge's WebTransport server configuration from its registration record.

#include <cstdint>

#include "common/result.h"
#include "registration/registration_manager.h"
#include "webtransport/server.h"

namespace mce::webtransport_config {

// Builds the server configuration from the record (consumed) and the listening port: the chain of
// edge_cert_pem, the key from get_private_key(), the parsable certificates of ca_cert_pem as the
// only trust anchors for required client certificates, ALPN "h3" and the QUIC settings. Each
// failure names the input that was missing or unusable; any of them ends start-up.
// Decrypting the key blocks: call it from the blocking pool, not the network loop.
Result<webtransport::ServerConfig> make_server_config(EdgeRegistrationManager record,
                                                      std::uint16_t port);

}  // namespace mce::webtransport_config
