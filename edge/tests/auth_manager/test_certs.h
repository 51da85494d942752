#pragma once
// Certificates made on the fly for the unit tests.

#include <functional>
#include <string>

#include "auth_manager/tls_util.h"

namespace mce::auth::testing {

struct TestCert {
  X509Ptr cert;
  PkeyPtr key;
  std::string cert_pem;
  std::string key_pem;
};

struct CertSpec {
  std::string organization = "Org";
  std::string common_name = "test";  // empty: no CN in the subject
  std::string san;                   // OpenSSL configuration syntax; empty: no extension
  std::string not_before = "20260102030405Z";
  std::string not_after = "20360102030405Z";
  bool ed25519 = false;            // else ECDSA P-256
  const EVP_MD* digest = nullptr;  // ECDSA digest; null: SHA-256
};

TestCert make_cert(const CertSpec& params);
std::string key_pem(EVP_PKEY* key);

}  // namespace mce::auth::testing
