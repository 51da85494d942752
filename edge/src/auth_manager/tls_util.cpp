/*
 * Wraps the OpenSSL work shared by the TLS clients: reading certificates and keys from PEM,
 * converting certificates to DER or PEM, and setting up an SSL_CTX with a client identity and a
 * way to judge the server. Parsing functions clear the thread's error queue first and report
 * failures through take_openssl_error, which drains it. The pinned and accept-all verifiers
 * replace OpenSSL's chain check with a callback, whereas use_system_trust_store only supplies
 * roots for the regular check.
 */
#include "auth_manager/tls_util.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace mce::auth {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads the caller's memory without copying it, so the text must outlive the BIO.
BioPtr memory_bio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Equality with the pinned DER is the whole test; issuer, dates and host name play no part, since
// this callback runs in place of OpenSSL's own verification. A certificate renewed with the same
// key therefore counts as a mismatch.
int pinned_verify(X509_STORE_CTX* store, void* arg) {
  auto* self = static_cast<const PinnedCertVerifier*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf != nullptr && to_der(leaf) == self->accepted_cert_der) {
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  // The mismatch flag travels on the SSL object so that the caller can name the reason.
  SSL* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl != nullptr) {
    if (auto* flag = static_cast<bool*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)))) *flag = true;
  }
  // Queues the reason as error data, which take_openssl_error later appends in parentheses.
  ERR_raise_data(ERR_LIB_SSL, SSL_R_CERTIFICATE_VERIFY_FAILED, "%s", PinnedCertVerifier::kMismatch);
  return 0;
}

int accept_all(X509_STORE_CTX* store, void*) {
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

}  // namespace

// Entries come out oldest first, joined by "; ", and the queue is empty afterwards, so a second
// call for the same failure yields only the fallback.
std::string take_openssl_error(std::string_view fallback) {
  std::string text;
  unsigned long code;
  const char* data = nullptr;
  int flags = 0;
  while ((code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
    if (data != nullptr && (flags & ERR_TXT_STRING) && *data) {
      text += " (";
      text += data;
      text += ")";
    }
  }
  return text.empty() ? std::string(fallback) : text;
}

Result<std::vector<std::uint8_t>> decode_first_pem_block(std::string_view pem) {
  auto bio = memory_bio(pem);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  ERR_clear_error();
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    return make_error(take_openssl_error("no PEM block found"));
  }
  std::vector<std::uint8_t> der(data, data + len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return der;
}

Result<std::vector<X509Ptr>> load_certificates(std::string_view pem) {
  auto bio = memory_bio(pem);
  std::vector<X509Ptr> chain;
  ERR_clear_error();
  while (bio) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    chain.emplace_back(cert);
  }
  // Running out of blocks at the end is the normal way out of the loop; anything else is an error.
  const unsigned long err = ERR_peek_last_error();
  // A damaged block fails the whole load, even after good certificates, instead of returning a
  // shortened chain.
  if (err != 0 &&
      !(ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE)) {
    return make_error(take_openssl_error("invalid certificate"));
  }
  ERR_clear_error();
  if (chain.empty()) return make_error("no certificate found");
  return chain;
}

Result<PkeyPtr> load_private_key(std::string_view pem) {
  auto bio = memory_bio(pem);
  ERR_clear_error();
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (key == nullptr) return make_error(take_openssl_error("no private key found"));
  return PkeyPtr(key);
}

std::vector<std::uint8_t> to_der(X509* cert) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  if (len <= 0) return {};
  std::vector<std::uint8_t> out(der, der + len);
  OPENSSL_free(der);
  return out;
}

std::string to_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// The order matters: chain certificates attach to the current leaf, so the leaf goes in first, and
// the key is then matched against it. add1 takes its own reference, so this object keeps ownership
// of its chain.
bool ClientIdentity::install(SSL_CTX* ctx) const {
  if (chain.empty() || !key) return false;
  if (SSL_CTX_use_certificate(ctx, chain.front().get()) != 1) return false;
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1) return false;
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) return false;
  return SSL_CTX_check_private_key(ctx) == 1;
}

// The context keeps raw pointers to this verifier and to the flag, so both must outlive its
// handshakes. The flag may be null and is only ever set to true, so the caller initializes it.
void PinnedCertVerifier::install(SSL_CTX* ctx, bool* mismatch) const {
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, pinned_verify, const_cast<PinnedCertVerifier*>(this));
  SSL_CTX_set_app_data(ctx, mismatch);
}

std::string PinnedCertVerifier::debug_string() const {
  std::string hex;
  for (auto b : accepted_cert_der) hex += fmt::format("{:02x}", b);
  return fmt::format("PinnedCertVerifier {{ accepted_cert_der: {} }}", hex);
}

void AcceptAllVerifier::install(SSL_CTX* ctx) const {
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, accept_all, nullptr);
}

void use_system_trust_store(SSL_CTX* ctx) {
  // A store that cannot be loaded counts as an empty one: the handshake then fails on trust.
  SSL_CTX_set_default_verify_paths(ctx);
  ERR_clear_error();
}

}  // namespace mce::auth
