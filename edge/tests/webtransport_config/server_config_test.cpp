#include "webtransport_config/server_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "test_pki.h"

namespace mce::webtransport_config {
namespace {

using webtransport::testing::make_cert;

TEST(MakeServerConfig, FromRegistrationRecord) {
  auto dir = std::filesystem::temp_directory_path() / ("wt-record-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "machine-id") << "0123456789abcdef0123456789abcdef\n"; }
  auto ca = make_cert("ca", nullptr);
  auto edge = make_cert("edge", &ca, "DNS:localhost");

  EdgeRegistrationManager empty(dir / "none.json", dir / "machine-id");
  auto missing = make_server_config(std::move(empty), 4433);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.message().find("edge certificate"), std::string::npos);

  EdgeRegistrationManager record(dir / "registration.json", dir / "machine-id");
  ASSERT_TRUE(record.set_registration_data("u-edge", "edge", "https://am.invalid", edge.cert_pem(),
                                           edge.key_pem(), ca.cert_pem()));
  auto config = make_server_config(std::move(record), 5555);
  ASSERT_TRUE(config) << config.message();
  EXPECT_EQ(config->port, 5555);
  EXPECT_TRUE(config->tls);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace mce::webtransport_config
