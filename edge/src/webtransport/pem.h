#pragma once
// Reading certificates and private keys out of PEM text, as the registration record stores them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace mce::webtransport {

using Der = std::vector<std::uint8_t>;

// Every "CERTIFICATE" block of the text, in order, as DER; blocks of other kinds are skipped. A
// block whose base64 cannot be decoded yields an empty entry (which no X.509 parser accepts), so
// callers that skip unparsable certificates skip it too. An empty list is not an error.
Result<std::vector<Der>> load_certificates(std::string_view pem);

struct PrivateKey {
  enum class Kind { Pkcs1, Pkcs8, Sec1 };
  Kind kind;
  Der der;
  // The key's own PEM block, unchanged.
  std::string pem;
};

// The first PEM item of the text: a PKCS#1 RSA key, a PKCS#8 key or a SEC1 EC key is returned
// unchanged. Errors: "no PEM block found" when the text holds no PEM item, "unsupported key type"
// when the first item is of another kind (a certificate, for example).
Result<PrivateKey> load_private_key(std::string_view pem);

// DER certificate to a PEM "CERTIFICATE" block.
std::string der_to_pem(const Der& der, std::string_view label = "CERTIFICATE");

}  // namespace mce::webtransport
