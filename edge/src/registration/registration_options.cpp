/*
 * Collects the registration options from name and value arguments and finds the first required one
 * that is unset. scan_registration_options() fills a RegistrationOptions, passing port texts
 * through parse_edge_port(), and check_registration_options() then examines the result. The
 * functions share no state and print nothing; the caller reports the returned error texts.
 */
#include "registration/registration_options.h"

namespace mce {

std::uint16_t parse_edge_port(std::string_view value) {
  constexpr std::uint16_t kFallback = 4433;
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  // Reached by a lone "+" too. Only one sign is removed, so "++1" fails on its second "+" below.
  if (value.empty()) return kFallback;
  std::uint32_t port = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return kFallback;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so port never exceeds 655359 and cannot wrap, however long the text
    // is. Leading zeros are harmless: "0080" gives 80.
    if (port > 65535) return kFallback;
  }
  return static_cast<std::uint16_t>(port);
}

RegistrationOptions scan_registration_options(std::span<const std::string> args,
                                              const char* protection_code_env) {
  RegistrationOptions o;
  // With "--edge-name --edge-port 5000" the name becomes "--edge-port", and the next step still
  // sets the port to 5000.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    const std::string& name = args[i];
    const std::string& value = args[i + 1];
    if (name == "--auth-manager-endpoint") {
      o.auth_manager_endpoint = value;
    } else if (name == "--edge-name") {
      o.edge_name = value;
    } else if (name == "--edge-address") {
      o.edge_address = value;
    } else if (name == "--edge-port") {
      o.edge_port = parse_edge_port(value);
    } else if (name == "--protection-code") {
      o.protection_code.emplace(value);
    } else if (name == "--accept-server-cert") {
      o.accept_server_cert = value;
    } else if (name == "--registration-cert") {
      o.registration_cert = value;
    } else if (name == "--registration-key") {
      o.registration_key = value;
    }
  }
  if (!o.protection_code && protection_code_env != nullptr && *protection_code_env != '\0') {
    o.protection_code.emplace(protection_code_env);
  }
  return o;
}

std::optional<RegistrationOptionError> check_registration_options(const RegistrationOptions& o) {
  if (o.edge_name.empty()) {
    return RegistrationOptionError{
        "[BASE WEBTRANSPORT] [{}] Edge name is not specified. Use --edge-name <name>",
        "Edge name is not specified."};
  }
  if (o.auth_manager_endpoint.empty()) {
    return RegistrationOptionError{
        "[BASE WEBTRANSPORT] [{}] Authorization Manager endpoint is not specified. Use "
        "--auth-manager-endpoint <endpoint>",
        "Authorization Manager endpoint is not specified."};
  }
  if (o.edge_address.empty()) {
    return RegistrationOptionError{
        "[BASE WEBTRANSPORT] [{}] Edge address is not specified. Use --edge-address <address>",
        "Edge address is not specified."};
  }
  // Catches a missing option and an explicit 0; a text such as "abc" has already become 4433 and
  // passes.
  if (o.edge_port == 0) {
    return RegistrationOptionError{
        "[BASE WEBTRANSPORT] [{}] Edge port is not specified or invalid. Use --edge-port <port>",
        "Edge port is not specified or invalid."};
  }
  return std::nullopt;
}

}  // namespace mce
