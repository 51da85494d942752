// The identity read out of one certificate: the DNS names of its subject alternative names, in
// order, and what an unreadable certificate gives.

#include "webtransport/peer_identity.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "test_pki.h"

namespace mce::webtransport {
namespace {

std::vector<std::uint8_t> der_of(const testing::KeyPair& kp) {
  const int len = i2d_X509(kp.cert, nullptr);
  std::vector<std::uint8_t> der(static_cast<std::size_t>(len));
  unsigned char* p = der.data();
  i2d_X509(kp.cert, &p);
  return der;
}

TEST(LeafIdentity, DnsNamesOfTheSubjectAltNameInOrder) {
  const testing::KeyPair ca = testing::make_cert("ca", nullptr);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> der;
    transport::PeerIdentity identity;
  } cases[] = {
      {"IP and DNS names",
       der_of(testing::make_cert("e", &ca, "IP:127.0.0.1,DNS:u-1,DNS:u-2")),
       {true, true, {"u-1", "u-2"}}},
      {"IP only", der_of(testing::make_cert("e", &ca, "IP:127.0.0.1")), {true, true, {}}},
      {"no subject alternative name", der_of(testing::make_cert("e", &ca)), {true, false, {}}},
      {"not a certificate", {0x30, 0x03, 0x02, 0x01, 0x01}, {true, false, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(leaf_identity(c.der), c.identity);
  }
}

}  // namespace
}  // namespace mce::webtransport
