#include "webtransport/pem.h"

#include <gtest/gtest.h>

#include "test_pki.h"
#include "webtransport/server.h"

namespace mce::webtransport {
namespace {

using testing::make_cert;

TEST(LoadCertificates, TakesCertificateBlocksInOrder) {
  auto ca = make_cert("ca", nullptr);
  auto leaf = make_cert("leaf", &ca, "DNS:u-1");
  std::string text = "junk before\n" + leaf.cert_pem() + leaf.key_pem() + ca.cert_pem() + "tail";
  auto certs = load_certificates(text);
  ASSERT_TRUE(certs);
  ASSERT_EQ(certs->size(), 2u);
  unsigned char* der = nullptr;
  int n = i2d_X509(leaf.cert, &der);
  EXPECT_EQ((*certs)[0], Der(der, der + n));
  OPENSSL_free(der);
  EXPECT_EQ(der_to_pem((*certs)[1]), ca.cert_pem());
}

TEST(LoadCertificates, EmptyAndBrokenInput) {
  EXPECT_TRUE(load_certificates("")->empty());
  EXPECT_TRUE(load_certificates("no pem here")->empty());
  auto broken = load_certificates("-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n");
  ASSERT_TRUE(broken);
  ASSERT_EQ(broken->size(), 1u);
  EXPECT_TRUE((*broken)[0].empty());
}

TEST(LoadPrivateKey, Cases) {
  auto ca = make_cert("ca", nullptr);
  std::string pkcs8 = ca.key_pem();
  std::string sec1;
  {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey_traditional(b, ca.key, nullptr, nullptr, 0, nullptr, nullptr);
    sec1 = testing::bio_text(b);
  }
  std::string pkcs1;
  {
    EVP_PKEY* rsa = EVP_RSA_gen(2048);
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey_traditional(b, rsa, nullptr, nullptr, 0, nullptr, nullptr);
    pkcs1 = testing::bio_text(b);
    EVP_PKEY_free(rsa);
  }
  ASSERT_NE(sec1.find("EC PRIVATE KEY"), std::string::npos);
  ASSERT_NE(pkcs1.find("RSA PRIVATE KEY"), std::string::npos);

  struct Case {
    std::string text;
    std::optional<PrivateKey::Kind> kind;
    std::string error;
  };
  const Case cases[] = {
      {pkcs8, PrivateKey::Kind::Pkcs8, ""},
      {sec1, PrivateKey::Kind::Sec1, ""},
      {pkcs1, PrivateKey::Kind::Pkcs1, ""},
      {pkcs8 + ca.cert_pem(), PrivateKey::Kind::Pkcs8, ""},
      {"-----BEGIN SOMETHING ELSE-----\nAAAA\n-----END SOMETHING ELSE-----\n" + sec1,
       PrivateKey::Kind::Sec1, ""},
      {ca.cert_pem() + pkcs8, std::nullopt, "unsupported key type"},
      {"-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----\n",
       std::nullopt, "unsupported key type"},
      {"", std::nullopt, "no PEM block found"},
      {"just text", std::nullopt, "no PEM block found"},
  };
  for (const auto& c : cases) {
    auto key = load_private_key(c.text);
    if (c.kind) {
      ASSERT_TRUE(key) << key.message();
      EXPECT_EQ(key->kind, *c.kind);
      EXPECT_FALSE(key->der.empty());
    } else {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.message(), c.error);
    }
  }
}

TEST(ServerConfigFromPem, CaSetSkipsUnparsableAndNeedsOne) {
  auto ca = make_cert("ca", nullptr);
  auto edge = make_cert("edge", &ca, "DNS:localhost");
  std::string garbage_cert = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";

  auto ok = make_server_config_from_pem(edge.cert_pem() + ca.cert_pem(), edge.key_pem(),
                                        garbage_cert + ca.cert_pem(), 4433);
  ASSERT_TRUE(ok) << ok.message();
  EXPECT_EQ(ok->port, 4433);

  auto none = make_server_config_from_pem(edge.cert_pem(), edge.key_pem(), garbage_cert, 4433);
  ASSERT_FALSE(none);
  EXPECT_NE(none.message().find("CA certificates"), std::string::npos) << none.message();

  auto other = make_cert("other", nullptr);
  auto mismatch = make_server_config_from_pem(edge.cert_pem(), other.key_pem(), ca.cert_pem(), 1);
  ASSERT_FALSE(mismatch);

  auto cert_first = make_server_config_from_pem(edge.cert_pem(), edge.cert_pem() + edge.key_pem(),
                                                ca.cert_pem(), 1);
  ASSERT_FALSE(cert_first);
  EXPECT_EQ(cert_first.message(), "private key: unsupported key type");

  auto no_chain = make_server_config_from_pem("", edge.key_pem(), ca.cert_pem(), 1);
  ASSERT_FALSE(no_chain);
  EXPECT_NE(no_chain.message().find("edge certificate"), std::string::npos);
}

}  // namespace
}  // namespace mce::webtransport
