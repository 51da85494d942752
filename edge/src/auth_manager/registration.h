#pragma once
// The registration run: establish trust in the Authorization Manager's server certificate, send
// one registration request with the registration identity (and the operator's protection code),
// and store the answer in the registration record.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/secret.h"

namespace mce::auth {

// The installation's registration identity, used when the run names no files of its own.
inline constexpr const char* kDefaultRegistrationCertFile =
    "/opt/mossyconduit-edge/registration_cert.pem";
inline constexpr const char* kDefaultRegistrationKeyFile =
    "/opt/mossyconduit-edge/registration_key.pem";

struct RegistrationParams {
  std::string endpoint;
  std::string edge_name;
  std::string edge_address;
  std::optional<std::string> accepted_server_cert;
  std::optional<SecureString> protection_code;
  std::uint16_t edge_port = 0;
  std::filesystem::path registration_cert_file = kDefaultRegistrationCertFile;
  std::filesystem::path registration_key_file = kDefaultRegistrationKeyFile;
};

struct RegistrationOutcome {
  enum class Kind { Registered, AlreadyRegistered, NotRegistered } kind = Kind::NotRegistered;
  std::string edge_uuid;  // empty when nothing was registered
};

// The four members of a registration answer the edge stores; the private key is wiped when it
// goes.
struct RegistrationCredentials {
  std::string uuid, certificate;
  SecureString private_key;
  std::string ca_certificates;
};
// A missing member or one of the wrong type makes the answer unusable (an error naming it).
Result<RegistrationCredentials> parse_registration_answer(std::string_view body);

// The compact request body, members in fixed order.
std::string registration_body(const std::string& edge_name, const std::string& edge_address,
                              std::uint16_t edge_port);

// One registration run. An error is a fatal set-up failure (client identity or pinned certificate
// unusable): the caller stops with its text. Every other failure has been reported and gives
// NotRegistered. Trust questions are asked on `out` and answered on `in`.
Result<RegistrationOutcome> register_edge(const RegistrationParams& params, std::istream& in,
                                          std::ostream& out);

}  // namespace mce::auth
