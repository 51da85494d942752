#include "webtransport/tls_context.h"

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace mce::webtransport {
namespace {

// Key exchange on elliptic curves only: the finite-field groups NORMAL also allows (up to 8192
// bits) would let one Initial from anyone ask us for a far costlier key exchange.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE";

// How long a session ticket resumes a session, and how often the key encrypting tickets changes.
// Within it a resumed end is still the end its certificate named when the ticket was issued.
constexpr int kTicketLifetimeSeconds = 3600;

std::string gnutls_text(int rv) {
  return gnutls_strerror(rv);
}

// Fails the handshake unless the peer's chain verified completely against our anchors.
int verify_peer(gnutls_session_t session) {
  unsigned int status = 0;
  if (gnutls_certificate_verify_peers3(session, nullptr, &status) != 0) {
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return status == 0 ? 0 : GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
}

// Runs when the end's Finished message has arrived. A full handshake has verified the end's chain
// by now; a resumed one has no certificate exchange, so the identity comes from the ticket, and
// the chain the ticket carries is verified again now, against the CA certificates of today: an end
// whose ticket carries no certificate, or whose certificate has expired since or no longer chains
// to an anchor we hold, is not admitted.
int check_peer_identity(gnutls_session_t session, unsigned int htype, unsigned int when,
                        unsigned int incoming, const gnutls_datum_t*) {
  if (htype != GNUTLS_HANDSHAKE_FINISHED || when != GNUTLS_HOOK_POST || !incoming) return 0;
  unsigned int n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (!certs || n == 0) return GNUTLS_E_NO_CERTIFICATE_FOUND;
  if (!gnutls_session_is_resumed(session)) return 0;
  return verify_peer(session);
}

// What identifies a set of CA certificates, whatever their order: SHA-256 over the sorted
// SHA-256 digests of each.
Result<std::array<std::uint8_t, 32>> ca_set_digest(const std::vector<Der>& anchors) {
  std::vector<std::array<std::uint8_t, 32>> digests(anchors.size());
  for (std::size_t i = 0; i < anchors.size(); ++i) {
    if (gnutls_hash_fast(GNUTLS_DIG_SHA256, anchors[i].data(), anchors[i].size(),
                         digests[i].data()) != 0) {
      return make_error("cannot hash the CA certificates");
    }
  }
  std::sort(digests.begin(), digests.end());
  std::vector<std::uint8_t> all;
  for (const auto& d : digests) all.insert(all.end(), d.begin(), d.end());
  std::array<std::uint8_t, 32> out{};
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, all.data(), all.size(), out.data()) != 0) {
    return make_error("cannot hash the CA certificates");
  }
  return out;
}

Result<void> set_chain_and_key(gnutls_certificate_credentials_t cred, const std::vector<Der>& chain,
                               const PrivateKey& key) {
  std::string chain_pem;
  for (const auto& der : chain) chain_pem += der_to_pem(der);
  gnutls_datum_t cert{reinterpret_cast<unsigned char*>(chain_pem.data()),
                      static_cast<unsigned int>(chain_pem.size())};
  gnutls_datum_t k{reinterpret_cast<unsigned char*>(const_cast<char*>(key.pem.data())),
                   static_cast<unsigned int>(key.pem.size())};
  int rv = gnutls_certificate_set_x509_key_mem2(cred, &cert, &k, GNUTLS_X509_FMT_PEM, nullptr, 0);
  if (rv < 0) return make_error("certificate chain or private key rejected: " + gnutls_text(rv));
  return {};
}

Result<void> add_anchors(gnutls_certificate_credentials_t cred, const std::vector<Der>& anchors) {
  int added = 0;
  for (const auto& der : anchors) {
    gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned int>(der.size())};
    int rv = gnutls_certificate_set_x509_trust_mem(cred, &d, GNUTLS_X509_FMT_DER);
    if (rv > 0) added += rv;
  }
  if (added == 0) return make_error("no usable CA certificate");
  return {};
}

}  // namespace

TlsContext::~TlsContext() {
  if (priority_) gnutls_priority_deinit(priority_);
  if (cred_) gnutls_certificate_free_credentials(cred_);
  if (ticket_key_.data) {
    gnutls_memset(ticket_key_.data, 0, ticket_key_.size);
    gnutls_free(ticket_key_.data);
  }
}

Result<void> TlsContext::init_priority() {
  // Parsed once here rather than for every connection.
  if (int rv = gnutls_priority_init2(&priority_, kPriority, nullptr, 0); rv != 0) {
    return make_error("TLS priority: " + gnutls_text(rv));
  }
  return {};
}

Result<std::shared_ptr<TlsContext>> TlsContext::create_server(
    const std::vector<Der>& chain, const PrivateKey& key, const std::vector<Der>& trust_anchors,
    std::span<const std::uint8_t> ticket_secret) {
  if (chain.empty()) return make_error("server certificate chain is empty");
  std::shared_ptr<TlsContext> ctx(new TlsContext());
  ctx->server_ = true;
  if (int rv = gnutls_certificate_allocate_credentials(&ctx->cred_); rv != 0) {
    return make_error("cannot allocate TLS credentials: " + gnutls_text(rv));
  }
  if (auto r = set_chain_and_key(ctx->cred_, chain, key); !r) return r.error();
  if (auto r = add_anchors(ctx->cred_, trust_anchors); !r) return r.error();
  gnutls_certificate_set_verify_function(ctx->cred_, verify_peer);
  if (auto r = ctx->init_priority(); !r) return r.error();
  // Session tickets let an end that comes back resume without the certificate exchange and its
  // signatures. GnuTLS derives the key that encrypts tickets from this master key and changes it
  // every ticket lifetime. A master key derived from a secret that outlives the process lets ends
  // resume after a restart (a storm of ends coming back costs far less); another edge, with its
  // own secret, takes none of these tickets. The CA set goes into the derivation too: a ticket
  // vouches for a certificate verified against the anchors of its day, so once the anchors change
  // (a restart that applies new CA certificates) no ticket from before resumes, and every end
  // proves itself again against the new ones.
  if (int rv = gnutls_session_ticket_key_generate(&ctx->ticket_key_); rv != 0) {
    return make_error("session ticket key: " + gnutls_text(rv));
  }
  if (!ticket_secret.empty()) {
    if (ticket_secret.size() < 32) return make_error("session ticket secret shorter than 32 bytes");
    auto cas = ca_set_digest(trust_anchors);
    if (!cas) return make_error("session ticket key: " + cas.message());
    static constexpr std::string_view kLabel = "session ticket master key v2, CA set ";
    std::vector<std::uint8_t> info(kLabel.begin(), kLabel.end());
    info.insert(info.end(), cas->begin(), cas->end());
    std::array<std::uint8_t, 64> derived{};
    if (ctx->ticket_key_.size > derived.size() ||
        gnutls_hmac_fast(GNUTLS_MAC_SHA512, ticket_secret.data(), ticket_secret.size(), info.data(),
                         info.size(), derived.data()) != 0) {
      return make_error("session ticket key: cannot derive it");
    }
    std::memcpy(ctx->ticket_key_.data, derived.data(), ctx->ticket_key_.size);
    gnutls_memset(derived.data(), 0, derived.size());
  }
  return ctx;
}

Result<std::shared_ptr<TlsContext>> TlsContext::create_client(const std::vector<Der>& chain,
                                                              const PrivateKey* key,
                                                              const std::vector<Der>& trust_anchors,
                                                              std::string server_name) {
  std::shared_ptr<TlsContext> ctx(new TlsContext());
  ctx->server_ = false;
  ctx->server_name_ = std::move(server_name);
  if (int rv = gnutls_certificate_allocate_credentials(&ctx->cred_); rv != 0) {
    return make_error("cannot allocate TLS credentials: " + gnutls_text(rv));
  }
  if (!chain.empty() && key) {
    if (auto r = set_chain_and_key(ctx->cred_, chain, *key); !r) return r.error();
  }
  if (auto r = add_anchors(ctx->cred_, trust_anchors); !r) return r.error();
  if (auto r = ctx->init_priority(); !r) return r.error();
  return ctx;
}

Result<gnutls_session_t> TlsContext::new_session(void* conn_ref) const {
  gnutls_session_t session = nullptr;
  unsigned flags = server_ ? GNUTLS_SERVER : GNUTLS_CLIENT;
  flags |= GNUTLS_NO_END_OF_EARLY_DATA;
  if (int rv = gnutls_init(&session, flags); rv != 0) {
    return make_error("gnutls_init failed: " + gnutls_text(rv));
  }
  auto fail = [&](const char* what, int rv) -> Result<gnutls_session_t> {
    gnutls_deinit(session);
    return make_error(fmt::format("{}: {}", what, gnutls_text(rv)));
  };
  if (int rv = server_ ? ngtcp2_crypto_gnutls_configure_server_session(session)
                       : ngtcp2_crypto_gnutls_configure_client_session(session);
      rv != 0) {
    gnutls_deinit(session);
    return make_error("cannot configure TLS session for QUIC");
  }
  if (int rv = gnutls_priority_set(session, priority_); rv != 0) {
    return fail("gnutls_priority_set", rv);
  }
  if (int rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred_); rv != 0) {
    return fail("gnutls_credentials_set", rv);
  }
  gnutls_session_set_ptr(session, conn_ref);
  static const char kH3[] = "h3";
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kH3)), 2};
  if (int rv = gnutls_alpn_set_protocols(session, &alpn, 1, GNUTLS_ALPN_MANDATORY); rv != 0) {
    return fail("gnutls_alpn_set_protocols", rv);
  }
  if (server_) {
    gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
    // Clients whose issuer is not named in the request may otherwise send no certificate at all.
    gnutls_certificate_send_x509_rdn_sequence(session, 1);
    if (int rv = gnutls_session_ticket_enable_server(session, &ticket_key_); rv != 0) {
      return fail("gnutls_session_ticket_enable_server", rv);
    }
    gnutls_db_set_cache_expiration(session, kTicketLifetimeSeconds);
    gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_FINISHED, GNUTLS_HOOK_POST,
                                       check_peer_identity);
  } else {
    if (!server_name_.empty()) {
      gnutls_server_name_set(session, GNUTLS_NAME_DNS, server_name_.data(), server_name_.size());
      gnutls_session_set_verify_cert(session, server_name_.c_str(), 0);
    } else {
      gnutls_session_set_verify_cert(session, nullptr, 0);
    }
  }
  return session;
}

std::vector<std::uint8_t> TlsContext::resumption_data(gnutls_session_t session) {
  // Before a TLS 1.3 ticket has arrived GnuTLS still returns data, but data that cannot resume.
  if (!(gnutls_session_get_flags(session) & GNUTLS_SFLAGS_SESSION_TICKET)) return {};
  gnutls_datum_t data{nullptr, 0};
  if (gnutls_session_get_data2(session, &data) != 0) return {};
  std::vector<std::uint8_t> out(data.data, data.data + data.size);
  gnutls_free(data.data);
  return out;
}

Result<void> TlsContext::offer_resumption(gnutls_session_t session,
                                          std::span<const std::uint8_t> data) {
  if (int rv = gnutls_session_set_data(session, data.data(), data.size()); rv != 0) {
    return make_error("session ticket not usable: " + gnutls_text(rv));
  }
  return {};
}

}  // namespace mce::webtransport
