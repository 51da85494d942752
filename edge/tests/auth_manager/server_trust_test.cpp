/*
 * Checks how a server certificate becomes the text an operator sees, how the typed answer is
 * judged, and how an endpoint becomes the host and port to probe. Certificates generated in memory
 * go through the summary and, in one test, on to the prompt; other tests pass hand-made values
 * straight to a single function. The only connection attempted is to a closed loopback port.
 */
#include "auth_manager/server_trust.h"

#include <gtest/gtest.h>

#include "test_certs.h"

namespace mce::auth {
namespace {

using testing::CertSpec;
using testing::make_cert;

TEST(CertificateSummary, RendersEveryMemberAsShownToTheOperator) {
  CertSpec params;
  // IP addresses are rendered as hex octets, 4 for IPv4 and 16 for IPv6. The otherName value
  // appears as its DER bytes in decimal: 12 is the UTF8String tag, 5 the length, and the rest
  // spells hello.
  params.san =
      "DNS:am.example, IP:127.0.0.1, IP:::1, URI:https://am.example/x, email:ops@example.org, "
      "RID:1.2.3.4, otherName:1.2.3.5;UTF8:hello";
  params.digest = EVP_sha384();
  auto cert = make_cert(params);
  const auto s = summarize_certificate(cert.cert.get());
  // The certificate is self-signed, so issuer and subject agree.
  EXPECT_EQ(s.issuer, "O=Org, CN=test");
  EXPECT_EQ(s.subject, "O=Org, CN=test");
  EXPECT_EQ(s.common_name, "test");
  EXPECT_EQ(s.san, (std::vector<std::string>{
                       "DNSName(am.example)",
                       "IPAddress(7f:00:00:01)",
                       "IPAddress(00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:01)",
                       "URI(https://am.example/x)",
                       "RFC822Name(ops@example.org)",
                       "RegisteredID(1.2.3.4)",
                       "OtherName(1.2.3.5, [12, 5, 104, 101, 108, 108, 111])",
                   }));
  // The dates are the CertSpec defaults, such as 20260102030405Z, with the weekday worked out.
  EXPECT_EQ(s.valid_from, "Fri, 02 Jan 2026 03:04:05 +0000");
  EXPECT_EQ(s.valid_to, "Wed, 02 Jan 2036 03:04:05 +0000");
  EXPECT_EQ(s.hash_algorithm, "ECDSA with SHA-384");
  EXPECT_EQ(s.pem, cert.cert_pem);
}

TEST(CertificateSummary, NoCommonNameNoSanAndUnknownAlgorithm) {
  CertSpec params;
  params.common_name.clear();
  params.ed25519 = true;
  auto cert = make_cert(params);
  const auto s = summarize_certificate(cert.cert.get());
  EXPECT_EQ(s.common_name, "(none)");
  EXPECT_TRUE(s.san.empty());
  EXPECT_EQ(s.hash_algorithm, "1.3.101.112");  // Ed25519: not in the table, shown dotted

  // A missing name gets the (none) marker, but an empty SAN list leaves only the label and its
  // padding.
  const std::string prompt = format_certificate_prompt(s);
  EXPECT_NE(prompt.find("  Common Name:    (none)\n"), std::string::npos);
  EXPECT_NE(prompt.find("  SAN:            \n"), std::string::npos);
}

// The last row has no friendly name and comes back as its dotted text, so an unlisted algorithm is
// still shown.
TEST(CertificateSummary, SignatureAlgorithmNames) {
  const std::pair<const char*, const char*> table[] = {
      {"1.2.840.10045.4.3.2", "ECDSA with SHA-256"},
      {"1.2.840.10045.4.3.3", "ECDSA with SHA-384"},
      {"1.2.840.10045.4.3.4", "ECDSA with SHA-512"},
      {"1.2.840.113549.1.1.11", "RSA with SHA-256"},
      {"1.2.840.113549.1.1.12", "RSA with SHA-384"},
      {"1.2.840.113549.1.1.13", "RSA with SHA-512"},
      {"1.2.840.113549.1.1.10", "RSA-PSS"},
      {"1.2.840.113549.1.1.5", "1.2.840.113549.1.1.5"},
  };
  for (const auto& [oid, name] : table) EXPECT_EQ(signature_algorithm_name(oid), name) << oid;
}

// The subject and pem stay empty because the prompt shows neither. The text ends without a
// newline, which leaves the cursor after the question for the answer.
TEST(CertificatePrompt, ExactText) {
  CertificateSummary s;
  s.issuer = "CN=Issuer";
  s.common_name = "am";
  s.san = {"DNSName(a)", "DNSName(b)"};
  s.valid_from = "Fri, 02 Jan 2026 03:04:05 +0000";
  s.valid_to = "unknown";
  s.hash_algorithm = "RSA-PSS";
  EXPECT_EQ(format_certificate_prompt(s),
            "\n=== Untrusted Server Certificate ===\n"
            "  Issuer:         CN=Issuer\n"
            "  Common Name:    am\n"
            "  SAN:            DNSName(a), DNSName(b)\n"
            "  Valid From:     Fri, 02 Jan 2026 03:04:05 +0000\n"
            "  Valid To:       unknown\n"
            "  Hash Algorithm: RSA-PSS\n"
            "====================================\n"
            "Do you accept this certificate? [y/N]: ");
}

// Only y or yes accepts, in any letter case and with surrounding white space ignored, including a
// carriage return. An empty answer refuses, in line with the capital N in the prompt.
TEST(CertificatePrompt, Answers) {
  for (const char* yes : {"y", "Y", "yes", "YES", "  yes \t", "yEs\r"}) {
    EXPECT_TRUE(is_acceptance(yes)) << yes;
  }
  for (const char* no : {"", " ", "ye", "no", "n", "yes please", "y y"}) {
    EXPECT_FALSE(is_acceptance(no)) << no;
  }
}

TEST(Probe, AddressFromEndpoint) {
  struct Case {
    const char* url;
    const char* host;
    std::uint16_t port;
  };
  // Port 80 written out on an http address gives 443, just as no port does, while 8443 or 9000 is
  // kept. An IPv6 host loses its brackets.
  const Case cases[] = {
      {"https://am.example", "am.example", 443},
      {"https://am.example:8443/base/", "am.example", 8443},
      {"http://am.example", "am.example", 443},  // every scheme probes 443 by default
      {"http://am.example:80", "am.example", 443},
      {"https://am.example:443", "am.example", 443},
      {"https://127.0.0.1:9000", "127.0.0.1", 9000},
      {"https://[::1]:9001", "::1", 9001},
  };
  for (const auto& c : cases) {
    auto address = probe_address(c.url);
    ASSERT_TRUE(address) << c.url << ": " << address.message();
    EXPECT_EQ(address->first, c.host) << c.url;
    EXPECT_EQ(address->second, c.port) << c.url;
  }
  EXPECT_FALSE(probe_address("not a url"));
}

TEST(Probe, NothingListeningIsAFailure) {
  // Port 9 on loopback (discard) is closed on a test machine.
  auto result = probe_server_cert("https://127.0.0.1:9");
  ASSERT_TRUE(std::holds_alternative<ProbeFailed>(result));
}

// With two blocks in the text, only the first is decoded. Changing its label leaves the base64
// body alone, so the same DER must come out.
TEST(Pem, FirstBlockOfAnyLabel) {
  auto a = make_cert({});
  auto b = make_cert({});
  auto der = decode_first_pem_block(a.cert_pem + b.cert_pem);
  ASSERT_TRUE(der);
  EXPECT_EQ(*der, to_der(a.cert.get()));
  std::string relabelled = a.cert_pem;
  // 17 and 15 are the lengths of the two searched texts, so the dashes around each label survive.
  relabelled.replace(relabelled.find("BEGIN CERTIFICATE"), 17, "BEGIN SOMETHING");
  relabelled.replace(relabelled.find("END CERTIFICATE"), 15, "END SOMETHING");
  auto same = decode_first_pem_block(relabelled);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *der);
  EXPECT_FALSE(decode_first_pem_block("not pem"));
}

}  // namespace
}  // namespace mce::auth
