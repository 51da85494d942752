#include "registration/registration_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using mce::RegistrationOptions;

struct ScanCase {
  const char* name;
  std::vector<std::string> args;  // after "init"
  const char* env;
  std::string endpoint, edge_name, address;
  std::uint16_t port;
  std::optional<std::string> protection_code;
  const char* failure;  // short message of the first failed check, or nullptr
};

class ScanOptions : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanOptions, CollectsAndChecks) {
  const ScanCase& c = GetParam();
  const RegistrationOptions o = mce::scan_registration_options(c.args, c.env);
  EXPECT_EQ(o.auth_manager_endpoint, c.endpoint);
  EXPECT_EQ(o.edge_name, c.edge_name);
  EXPECT_EQ(o.edge_address, c.address);
  EXPECT_EQ(o.edge_port, c.port);
  EXPECT_EQ(o.protection_code, c.protection_code);
  const auto failure = mce::check_registration_options(o);
  if (c.failure == nullptr) {
    EXPECT_FALSE(failure.has_value()) << failure->short_message;
  } else {
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->short_message, c.failure);
  }
}

const std::vector<std::string> kComplete = {"--edge-name",
                                            "edge-1",
                                            "--auth-manager-endpoint",
                                            "https://am:8443",
                                            "--edge-address",
                                            "relay.example",
                                            "--edge-port",
                                            "5000"};

INSTANTIATE_TEST_SUITE_P(
    Table, ScanOptions,
    ::testing::Values(
        ScanCase{
            "Nothing", {}, nullptr, "", "", "", 0, std::nullopt, "Edge name is not specified."},
        ScanCase{"Complete", kComplete, nullptr, "https://am:8443", "edge-1", "relay.example", 5000,
                 std::nullopt, nullptr},
        ScanCase{
            "AnyOrderLastWinsUnknownIgnored",
            {"--edge-port", "1", "extra", "--edge-address", "a", "--edge-name", "n1", "--unknown",
             "--auth-manager-endpoint", "e", "--edge-name", "n2", "--edge-port", "+42"},
            nullptr,
            "e",
            "n2",
            "a",
            42,
            std::nullopt,
            nullptr},
        ScanCase{"ValueIsExaminedAsOptionName",
                 {"--edge-name", "--edge-port", "5000"},
                 nullptr,
                 "",
                 "--edge-port",
                 "",
                 5000,
                 std::nullopt,
                 "Authorization Manager endpoint is not specified."},
        ScanCase{"OnlyName",
                 {"--edge-name", "n"},
                 nullptr,
                 "",
                 "n",
                 "",
                 0,
                 std::nullopt,
                 "Authorization Manager endpoint is not specified."},
        ScanCase{"NoAddress",
                 {"--edge-name", "n", "--auth-manager-endpoint", "e"},
                 nullptr,
                 "e",
                 "n",
                 "",
                 0,
                 std::nullopt,
                 "Edge address is not specified."},
        ScanCase{"PortLastLeavesItUnset",
                 {"--edge-name", "n", "--auth-manager-endpoint", "e", "--edge-address", "a",
                  "--edge-port"},
                 nullptr,
                 "e",
                 "n",
                 "a",
                 0,
                 std::nullopt,
                 "Edge port is not specified or invalid."},
        ScanCase{"PortNotANumberFallsBack",
                 {"--edge-name", "n", "--auth-manager-endpoint", "e", "--edge-address", "a",
                  "--edge-port", "abc"},
                 nullptr,
                 "e",
                 "n",
                 "a",
                 4433,
                 std::nullopt,
                 nullptr},
        ScanCase{"PortZeroFails",
                 {"--edge-name", "n", "--auth-manager-endpoint", "e", "--edge-address", "a",
                  "--edge-port", "0"},
                 nullptr,
                 "e",
                 "n",
                 "a",
                 0,
                 std::nullopt,
                 "Edge port is not specified or invalid."},
        ScanCase{"EmptyValueCountsAsMissing",
                 {"--edge-name", "", "--auth-manager-endpoint", "e"},
                 nullptr,
                 "e",
                 "",
                 "",
                 0,
                 std::nullopt,
                 "Edge name is not specified."},
        ScanCase{"ProtectionCodeFromEnvironment", kComplete, "from-env", "https://am:8443",
                 "edge-1", "relay.example", 5000, "from-env", nullptr},
        ScanCase{"EmptyEnvironmentIsAbsent", kComplete, "", "https://am:8443", "edge-1",
                 "relay.example", 5000, std::nullopt, nullptr},
        ScanCase{"EmptyOptionIsACodeOfItsOwn",
                 {"--protection-code", "", "--edge-name", "n", "--auth-manager-endpoint", "e",
                  "--edge-address", "a", "--edge-port", "1"},
                 "env",
                 "e",
                 "n",
                 "a",
                 1,
                 "",
                 nullptr},
        ScanCase{"OptionBeatsEnvironment",
                 {"--protection-code", "opt", "--edge-name", "n", "--auth-manager-endpoint", "e",
                  "--edge-address", "a", "--edge-port", "1"},
                 "env",
                 "e",
                 "n",
                 "a",
                 1,
                 "opt",
                 nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EdgePort, ParseRules) {
  const std::vector<std::pair<const char*, std::uint16_t>> cases = {
      {"1", 1},        {"65535", 65535}, {"+443", 443}, {"00080", 80}, {"0", 0},
      {"65536", 4433}, {"", 4433},       {"+", 4433},   {"-1", 4433},  {"-0", 4433},
      {" 80", 4433},   {"80 ", 4433},    {"8o", 4433},  {"++1", 4433}, {"99999999999", 4433},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(mce::parse_edge_port(text), port) << text;
}

TEST(ScanOptions, OptionalFiles) {
  const std::vector<std::string> args = {"--registration-cert",  "/c.pem",
                                         "--registration-key",   "/k.pem",
                                         "--accept-server-cert", "PEM"};
  const RegistrationOptions o = mce::scan_registration_options(args, nullptr);
  EXPECT_EQ(o.registration_cert, std::filesystem::path("/c.pem"));
  EXPECT_EQ(o.registration_key, std::filesystem::path("/k.pem"));
  EXPECT_EQ(o.accept_server_cert, "PEM");
}

}  // namespace
