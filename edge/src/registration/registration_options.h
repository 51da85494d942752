#pragma once
// The options of the registration run (`mossyconduit-edge init ...`): how they are collected from
// the command line and checked before the edge registers with the Authorization Manager.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/secret.h"

namespace mce {

struct RegistrationOptions {
  // An empty text and the port 0 mean that the option was not given.
  std::string auth_manager_endpoint;
  std::string edge_name;
  std::string edge_address;
  std::uint16_t edge_port = 0;
  // A secret the Authorization Manager checks: wiped when it goes.
  std::optional<SecureString> protection_code;
  // PEM of an Authorization Manager server certificate to pin without asking the operator.
  std::optional<std::string> accept_server_cert;
  // The registration identity's certificate chain and key; absent: the installation's defaults.
  std::optional<std::filesystem::path> registration_cert;
  std::optional<std::filesystem::path> registration_key;
};

// Reads an --edge-port value: an unsigned 16-bit decimal number with an optional leading "+".
// Anything else (empty, a "-", a non-digit, above 65535) gives 4433; "0" gives 0.
std::uint16_t parse_edge_port(std::string_view value);

// Scans the arguments that follow "init". An argument equal to an option name takes the next
// argument as its value (a later occurrence wins); an option name in last position and every other
// argument are ignored. The scan moves one argument at a time, so a value is itself examined as an
// option name. Without --protection-code the code comes from `protection_code_env`
// (EDGE_PROTECTION_CODE) when that is set and not empty; an explicitly empty --protection-code is
// a code of its own (sent as an empty header).
RegistrationOptions scan_registration_options(std::span<const std::string> args,
                                              const char* protection_code_env);

// The first failed check, in the order edge name, endpoint, address, port.
struct RegistrationOptionError {
  // The diagnostic ERROR template (category and "[{}]" for the level name).
  std::string_view log_template;
  // The short message written on standard error as: Error: "<short message>"
  std::string_view short_message;
};
std::optional<RegistrationOptionError> check_registration_options(const RegistrationOptions& o);

}  // namespace mce
