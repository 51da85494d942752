// PEM text as the registration record and the end tools hold it: certificates and private keys.
// Every certificate read writes back to PEM that reads to the same DER, and goes through the
// identity extraction a verified leaf goes through (X.509 and subject alternative name parsing),
// whose result the relay's identification of an end then reads.

#include <string>

#include "fuzz_support.h"
#include "relay/connection.h"
#include "webtransport/peer_identity.h"
#include "webtransport/pem.h"

using namespace mce;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::silence_edge_log();
  const std::string_view text = fuzz::as_text(data, size);
  auto certificates = webtransport::load_certificates(text);
  if (certificates) {
    for (const auto& der : certificates.value()) {
      if (der.empty()) continue;
      const std::string pem = webtransport::der_to_pem(der);
      auto back = webtransport::load_certificates(pem);
      FUZZ_CHECK(back.ok());
      FUZZ_CHECK(back.value().size() == 1);
      FUZZ_CHECK(back.value()[0] == der);
      const transport::PeerIdentity identity = webtransport::leaf_identity(der);
      FUZZ_CHECK(identity.has_certificate);
      FUZZ_CHECK(identity.has_subject_alt_name || identity.dns_names.empty());
      (void)relay::identify_end(identity);
    }
  }
  auto key = webtransport::load_private_key(text);
  if (key) {
    // The key's own block as it stands in the text (the reader ends it with a line feed).
    std::string_view block = key.value().pem;
    FUZZ_CHECK(block.ends_with('\n'));
    block.remove_suffix(1);
    FUZZ_CHECK(text.find(block) != std::string_view::npos);
    auto again = webtransport::load_private_key(key.value().pem);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(again.value().kind == key.value().kind);
    FUZZ_CHECK(again.value().der == key.value().der);
  }
  return 0;
}
