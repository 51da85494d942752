#include "webtransport/x509_certificate.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_pki.h"
#include "webtransport/server.h"

namespace mce::webtransport {
namespace {

using testing::make_cert;

Der der_of(X509* cert) {
  const int len = i2d_X509(cert, nullptr);
  Der out(static_cast<std::size_t>(len));
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

// A self-signed CA with another kind of key than the helper's P-256.
Der self_signed(EVP_PKEY* key, const EVP_MD* digest) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 30);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("other ca"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_sign(cert, key, digest);
  Der out = der_of(cert);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// Which CA certificates of the registration record the edge trusts: each case alone as the CA set.
TEST(X509Certificate, WhichCaCertificatesAreTrusted) {
  auto ca = make_cert("ca", nullptr);
  auto edge = make_cert("edge", &ca, "DNS:localhost");
  const Der good = der_of(ca.cert);
  Der trailing = good;
  trailing.push_back(0);
  Der two = good;
  const Der leaf = der_of(edge.cert);
  two.insert(two.end(), leaf.begin(), leaf.end());
  const Der truncated(good.begin(), good.end() - 1);
  Der key_der;
  {
    unsigned char* p = nullptr;
    const int n = i2d_PrivateKey(ca.key, &p);
    key_der.assign(p, p + n);
    OPENSSL_free(p);
  }
  // The signature algorithm inside the signed part says SHA-384 while the signature is SHA-256:
  // the TLS library cannot use such a certificate, so it is not counted as a CA certificate.
  Der mismatched = good;
  const Der sha256_oid = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02};
  auto at = std::search(mismatched.begin(), mismatched.end(), sha256_oid.begin(), sha256_oid.end());
  ASSERT_NE(at, mismatched.end());
  at[9] = 0x03;

  struct Case {
    const char* name;
    Der der;
    bool trusted;
  };
  const Case cases[] = {
      {"P-256 CA", good, true},
      {"a leaf as its own anchor", leaf, true},
      {"RSA CA", self_signed(EVP_RSA_gen(2048), EVP_sha256()), true},
      {"Ed25519 CA", self_signed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), nullptr), true},
      {"a byte after the certificate", trailing, false},
      {"two certificates in one block", two, false},
      {"one byte short", truncated, false},
      {"a private key in a certificate block", key_der, false},
      {"base64 that did not decode", Der{}, false},
      {"signature algorithms that disagree", mismatched, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_x509_certificate(c.der), c.trusted);
    auto config = make_server_config_from_pem(edge.cert_pem() + ca.cert_pem(), edge.key_pem(),
                                              c.der.empty() ? "-----BEGIN CERTIFICATE-----\n!!!!\n"
                                                              "-----END CERTIFICATE-----\n"
                                                            : der_to_pem(c.der),
                                              4433);
    if (c.trusted) {
      EXPECT_TRUE(config) << config.message();
    } else {
      ASSERT_FALSE(config);
      EXPECT_EQ(config.message(), "CA certificates: no valid CA certificate found");
    }
  }
}

}  // namespace
}  // namespace mce::webtransport
