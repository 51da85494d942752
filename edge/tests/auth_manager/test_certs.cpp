/*
 * Builds self-signed certificates and their keys in memory with OpenSSL from the fields of a
 * CertSpec. Names, dates, key and optional SAN are filled in first, the signature follows, and
 * both parts are then also written out as PEM text.
 */
#include "test_certs.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace mce::auth::testing {

std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO, so they are copied before it is freed.
  std::string text(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return text;
}

TestCert make_cert(const CertSpec& params) {
  TestCert out;
  out.key.reset(params.ed25519 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                             : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!out.key) throw std::runtime_error("keygen");
  out.cert.reset(X509_new());
  X509* x = out.cert.get();
  // The stored version counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  ASN1_TIME_set_string_X509(X509_getm_notBefore(x), params.not_before.c_str());
  ASN1_TIME_set_string_X509(X509_getm_notAfter(x), params.not_after.c_str());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(params.organization.c_str()), -1,
                             -1, 0);
  if (!params.common_name.empty()) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(params.common_name.c_str()), -1,
                               -1, 0);
  }
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, out.key.get());
  if (!params.san.empty()) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext =
        X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, params.san.c_str());
    if (ext == nullptr) throw std::runtime_error("san");
    // X509_add_ext stores a copy, so ext still has to be freed here.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Ed25519 takes no separate digest, and OpenSSL expects null for it.
  const EVP_MD* md = params.ed25519 ? nullptr : (params.digest ? params.digest : EVP_sha256());
  // Signing comes last because it covers the fields set above; a later change would invalidate the
  // signature.
  if (X509_sign(x, out.key.get(), md) <= 0) throw std::runtime_error("sign");
  out.cert_pem = to_pem(x);
  out.key_pem = key_pem(out.key.get());
  return out;
}

}  // namespace mce::auth::testing
