#include "webtransport/tls_context.h"

#include <fmt/format.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace mce::webtransport {
namespace {

constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "%DISABLE_TLS13_COMPAT_MODE";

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
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

Result<std::shared_ptr<TlsContext>> TlsContext::create_server(
    const std::vector<Der>& chain, const PrivateKey& key, const std::vector<Der>& trust_anchors) {
  if (chain.empty()) return make_error("server certificate chain is empty");
  std::shared_ptr<TlsContext> ctx(new TlsContext());
  ctx->server_ = true;
  if (int rv = gnutls_certificate_allocate_credentials(&ctx->cred_); rv != 0) {
    return make_error("cannot allocate TLS credentials: " + gnutls_text(rv));
  }
  if (auto r = set_chain_and_key(ctx->cred_, chain, key); !r) return r.error();
  if (auto r = add_anchors(ctx->cred_, trust_anchors); !r) return r.error();
  gnutls_certificate_set_verify_function(ctx->cred_, verify_peer);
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
  if (int rv = gnutls_priority_set_direct(session, kPriority, nullptr); rv != 0) {
    return fail("gnutls_priority_set_direct", rv);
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

std::vector<Der> peer_chain(gnutls_session_t session) {
  std::vector<Der> out;
  unsigned int n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  for (unsigned int i = 0; certs && i < n; ++i) {
    out.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  }
  return out;
}

}  // namespace mce::webtransport
