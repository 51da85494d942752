#pragma once
// OpenSSL helpers for the Authorization Manager clients: reading PEM certificates and keys into
// owned OpenSSL objects, and the server-certificate checks the clients install.

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace mce::auth {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The text of the most recent OpenSSL errors of this thread (and clears them), or `fallback`.
std::string take_openssl_error(std::string_view fallback);

// The DER bytes of the first PEM block of the text, whatever its label.
Result<std::vector<std::uint8_t>> decode_first_pem_block(std::string_view pem);

// Every certificate of a PEM chain, in order. No certificate at all is an error.
Result<std::vector<X509Ptr>> load_certificates(std::string_view pem);

// The first private key of a PEM text (PKCS#8, PKCS#1 or SEC1).
Result<PkeyPtr> load_private_key(std::string_view pem);

std::vector<std::uint8_t> to_der(X509* cert);
std::string to_pem(X509* cert);

// A client identity (leaf first, then intermediates) with its key, checked to belong together.
// Immutable once built and shared by every request of a client.
struct ClientIdentity {
  std::vector<X509Ptr> chain;
  PkeyPtr key;

  // Puts the identity on a TLS context; false when OpenSSL refuses it.
  bool install(SSL_CTX* ctx) const;
};

// Server-certificate check that trusts exactly one certificate: the leaf's DER must equal
// `accepted_cert_der` byte for byte. Host name, chain, validity and revocation are not examined on
// purpose (the operator accepted this very certificate); the handshake signature is still verified
// by the TLS library with the presented certificate's key, so only the holder of the accepted
// certificate's private key completes a handshake.
struct PinnedCertVerifier {
  std::vector<std::uint8_t> accepted_cert_der;

  static constexpr const char* kMismatch =
      "Server certificate does not match the accepted certificate";

  // Installs the check on a context. `mismatch` (may be null) is set when a handshake is refused
  // because of a different certificate; it must outlive every handshake on the context.
  void install(SSL_CTX* ctx, bool* mismatch) const;
  std::string debug_string() const;
};

// Accepts every certificate; only for reading an untrusted server's certificate in the probe.
// Handshake signatures are still checked by the TLS library.
struct AcceptAllVerifier {
  void install(SSL_CTX* ctx) const;
  std::string debug_string() const { return "AcceptAllVerifier"; }
};

// The system trust store as the platform locates it: OpenSSL's default file and directory, which
// honour the SSL_CERT_FILE and SSL_CERT_DIR environment variables.
void use_system_trust_store(SSL_CTX* ctx);

}  // namespace mce::auth
