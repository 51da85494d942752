#pragma once
// GnuTLS credentials and per-connection TLS sessions for QUIC: TLS 1.3 only, AES-128-GCM first,
// ALPN "h3", and certificates on both sides. On the server, a client certificate is required and
// verified against the configured trust anchors; requesting alone would admit anyone.

#include <gnutls/gnutls.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "webtransport/pem.h"

namespace mce::webtransport {

// Shared, immutable after creation; sessions keep it alive through shared_ptr.
class TlsContext {
 public:
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // Server: our chain (leaf first) and key; trust anchors for client certificates (each must
  // parse; callers filter). Fails on an empty chain, an empty anchor set, or a key that does not
  // fit the leaf. `ticket_secret` (at least 32 bytes) is what the session-ticket key is derived
  // from, with the set of trust anchors: the same secret and the same anchors (in any order) after
  // a restart take back the tickets issued before it; empty, a random key is made and lives only
  // as long as this context. A resumed end's certificate is verified again against the anchors.
  static Result<std::shared_ptr<TlsContext>> create_server(
      const std::vector<Der>& chain, const PrivateKey& key, const std::vector<Der>& trust_anchors,
      std::span<const std::uint8_t> ticket_secret = {});

  // Client: our chain and key (optional: an empty chain presents none) and the anchors the server
  // must chain to. server_name, when not empty, is sent as SNI and checked against the server's
  // certificate.
  static Result<std::shared_ptr<TlsContext>> create_client(const std::vector<Der>& chain,
                                                           const PrivateKey* key,
                                                           const std::vector<Der>& trust_anchors,
                                                           std::string server_name);

  // A new TLS session configured for QUIC (ngtcp2's GnuTLS glue), with `conn_ref` (an
  // ngtcp2_crypto_conn_ref that outlives the session) as its user pointer.
  Result<gnutls_session_t> new_session(void* conn_ref) const;

  // Client: what resumes a session later (gnutls_session_get_data2), once the server's ticket
  // has arrived; empty before that or when the server sent none.
  static std::vector<std::uint8_t> resumption_data(gnutls_session_t session);
  // Client: offers a ticket kept from an earlier session. A ticket the server no longer takes
  // costs nothing more than the full handshake it falls back to.
  static Result<void> offer_resumption(gnutls_session_t session,
                                       std::span<const std::uint8_t> data);

  bool is_server() const { return server_; }

 private:
  TlsContext() = default;
  Result<void> init_priority();
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
  gnutls_datum_t ticket_key_{nullptr, 0};
  bool server_ = false;
  std::string server_name_;
};

}  // namespace mce::webtransport
