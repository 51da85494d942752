#include "auth_manager/periodic_refresh.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "log_capture.h"
#include "metrics/edge_metrics.h"

namespace mce::auth {
namespace {

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kNow = 1'800'000'000;  // a fixed "now" for the expiry arithmetic

// A self-signed certificate whose notAfter lies `valid_for` seconds after kNow.
std::string certificate_pem(std::int64_t valid_for) {
  static EVP_PKEY* key = EVP_EC_gen("P-256");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(kNow - kDay));
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(kNow + valid_for));
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("edge"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key);
  X509_sign(cert.get(), key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert.get());
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return pem;
}

TEST(CertificateExpiryTest, WholeDaysTruncatedTowardZero) {
  struct Case {
    std::int64_t valid_for;
    std::int64_t days;
  };
  const Case cases[] = {
      {61 * kDay, 61},        // not renewed
      {61 * kDay - 1, 60},    // 60 days and 23:59:59 left: renewed
      {60 * kDay, 60},        //
      {23 * 3600, 0},         //
      {-(kDay - 1), 0},       // expired less than a day ago
      {-(kDay + 3600), -1},   // expired
      {400 * kDay + 5, 400},  //
  };
  for (const auto& c : cases) {
    auto days = certificate_days_left(certificate_pem(c.valid_for), kNow);
    ASSERT_TRUE(days.ok()) << days.message();
    ASSERT_TRUE(days->has_value());
    EXPECT_EQ(**days, c.days) << c.valid_for;
  }
  // The first certificate of a chain counts.
  auto chain = certificate_days_left(certificate_pem(10 * kDay) + certificate_pem(90 * kDay), kNow);
  EXPECT_EQ(**chain, 10);
  // The expiry itself, as the metrics export it.
  auto not_after = certificate_not_after(certificate_pem(10 * kDay) + certificate_pem(90 * kDay));
  ASSERT_TRUE(not_after.ok()) << not_after.message();
  EXPECT_EQ(**not_after, kNow + 10 * kDay);
}

TEST(CertificateExpiryTest, NoCertificateIsSilentAndAnUnparsableOneIsAnError) {
  auto none =
      certificate_days_left("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", kNow);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(certificate_days_left("", kNow)->has_value());
  auto bad = certificate_days_left(
      "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n", kNow);
  EXPECT_FALSE(bad.ok());
}

class RefreshFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mce_refresh_XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    std::ofstream(dir / "machine-id") << "3d1219c7c4c5404aaa1f6d2a48adfda4\n";
    env.load_record = [this] {
      return EdgeRegistrationManager(dir / "registration.json", dir / "machine-id");
    };
    env.restart = [this] { ++restarts; };
    env.cache_path = dir / "api_cache.json";
    env.now_seconds = [] { return kNow; };
    auto record = env.load_record();
    ASSERT_TRUE(record.set_registration_data("edge-1", "old name", "https://am", old_cert,
                                             "OLD KEY", "OLD CA"));
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::filesystem::path dir;
  RefreshEnvironment env;
  int restarts = 0;
  std::string old_cert = certificate_pem(30 * kDay);
};

TEST_F(RefreshFilesTest, RegistrationCheckStoresANewNameAndRestartsOnlyForNewCaCertificates) {
  {
    test::LogCapture capture;
    process_own_registration_response(R"({"edge_name":"new name","ca_certificates":"OLD CA"})",
                                      env);
    EXPECT_EQ(capture.count("[BASE WEBTRANSPORT] [INFO] Own registration validated: "
                            R"({"edge_name":"new name","ca_certificates":"OLD CA"})"),
              1);
    EXPECT_EQ(capture.count("[BASE WEBTRANSPORT] [INFO] Edge name updated: 'old name' -> "
                            "'new name'"),
              1);
  }
  EXPECT_EQ(env.load_record().edge_name(), "new name");
  EXPECT_EQ(restarts, 0);

  {
    test::LogCapture capture;
    process_own_registration_response("not json", env);
    process_own_registration_response(R"({"edge_name":7,"ca_certificates":null})", env);
    EXPECT_EQ(capture.count("Own registration validated"), 2);
    EXPECT_EQ(capture.lines().size(), 2u);
  }
  EXPECT_EQ(restarts, 0);

  {
    test::LogCapture capture;
    process_own_registration_response(R"({"edge_name":"new name","ca_certificates":"NEW CA"})",
                                      env);
    EXPECT_EQ(capture.count("[BASE WEBTRANSPORT] [INFO] CA certificates updated from "
                            "Authorization Manager, restarting to apply..."),
              1);
  }
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(env.load_record().ca_cert_pem(), "NEW CA");
}

TEST_F(RefreshFilesTest, RenewalAnswersApplyOnlyWithCertificateAndKey) {
  const std::string new_cert = certificate_pem(365 * kDay);
  {
    test::LogCapture capture;
    process_renewal_response("{", "https://am", env);
    process_renewal_response(R"({"certificate":"C"})", "https://am", env);
    EXPECT_EQ(capture.count("[BASE WEBTRANSPORT] [ERROR] Failed to parse renewal response: "), 1);
    EXPECT_EQ(capture.count("[BASE WEBTRANSPORT] [INFO] Renewal response does not contain new "
                            "certificate (no renewal issued)"),
              1);
  }
  EXPECT_EQ(restarts, 0);
  EXPECT_EQ(env.load_record().edge_cert_pem(), old_cert);

  // Without CA certificates in the answer the stored ones stay.
  nlohmann::json answer = {{"certificate", new_cert}, {"private_key", "NEW KEY"}};
  {
    test::LogCapture capture;
    process_renewal_response(answer.dump(), "https://am/", env);
    const std::vector<std::string> expected = {
        "[BASE WEBTRANSPORT] [INFO] Received new certificate and private key from renewal",
        "[BASE WEBTRANSPORT] [INFO] Registration updated with renewed certificate, restarting to "
        "apply...",
    };
    EXPECT_EQ(capture.lines(), expected);
  }
  EXPECT_EQ(restarts, 1);
  auto record = env.load_record();
  EXPECT_EQ(record.edge_cert_pem(), new_cert);
  EXPECT_EQ(record.get_private_key(), "NEW KEY");
  EXPECT_EQ(record.ca_cert_pem(), "OLD CA");
  EXPECT_EQ(record.edge_uuid(), "edge-1");
  EXPECT_EQ(record.edge_name(), "old name");
  EXPECT_EQ(record.auth_manager_endpoint(), "https://am/");

  answer["ca_certificates"] = "NEWER CA";
  process_renewal_response(answer.dump(), "https://am", env);
  EXPECT_EQ(restarts, 2);
  EXPECT_EQ(env.load_record().ca_cert_pem(), "NEWER CA");
}

ChannelAuthorization authorization(const std::string& channel, std::uint8_t protocol = 6) {
  return ChannelAuthorization{channel, "i", "r", protocol, std::nullopt};
}

// What an operator and the readiness check see of the authorizations: when they were last
// fetched, how many are in use, and whether the edge goes on with older ones.
TEST_F(RefreshFilesTest, CompareAndApplyTellsTheMetricsWhatTheEdgeServes) {
  auto& m = metrics::edge();
  ChannelMapper mapper;
  RefreshState state;
  const std::vector<EdgeInfo> edges = {{"e-1", "https://e-1:4433", "host", 4433}};
  const std::vector<ChannelAuthorization> auths = {authorization("c-1"), authorization("c-2")};
  const std::optional<std::vector<ChannelAuthorization>> no_auths;
  std::int64_t now = kNow;
  env.now_seconds = [&now] { return now; };

  compare_and_apply(state, edges, auths, mapper, env);
  EXPECT_EQ(m.authorizations_refresh_time.value(), kNow);
  EXPECT_EQ(m.authorizations_loaded.value(), 2);
  EXPECT_EQ(m.authorizations_from_cache.value(), 0);

  now = kNow + 60;  // the fetch fails: the time stays, the edge goes on with the two it had
  compare_and_apply(state, edges, no_auths, mapper, env);
  EXPECT_EQ(m.authorizations_refresh_time.value(), kNow);
  EXPECT_EQ(m.authorizations_loaded.value(), 2);
  EXPECT_EQ(m.authorizations_from_cache.value(), 1);

  now = kNow + 120;  // the edge list fails but the authorizations come: fresh again
  compare_and_apply(state, std::nullopt, std::vector{authorization("c-3")}, mapper, env);
  EXPECT_EQ(m.authorizations_refresh_time.value(), kNow + 120);
  EXPECT_EQ(m.authorizations_loaded.value(), 1);
  EXPECT_EQ(m.authorizations_from_cache.value(), 0);
}

TEST_F(RefreshFilesTest, CompareAndApplyUpdatesTheMapAndCacheOnlyOnChange) {
  ChannelMapper mapper;
  RefreshState state;
  const std::vector<EdgeInfo> edges = {{"e-1", "https://e-1:4433", "host", 4433}};
  const std::vector<ChannelAuthorization> auths = {authorization("c-1")};
  const std::optional<std::vector<EdgeInfo>> no_edges;
  const std::optional<std::vector<ChannelAuthorization>> no_auths;

  {  // First cycle: nothing to compare with, so both count as changed.
    test::LogCapture capture;
    compare_and_apply(state, edges, auths, mapper, env);
    EXPECT_EQ(capture.count("[BASE WEBTRANSPORT] [INFO] Periodic refresh: updated "
                            "(edges_changed=true, auths_changed=true)"),
              1);
  }
  EXPECT_TRUE(mapper.get_channel_authorization_by_uuid("c-1"));
  ASSERT_TRUE(std::filesystem::exists(env.cache_path));

  {  // Nothing changed: no cache write, no line.
    std::filesystem::remove(env.cache_path);
    test::LogCapture capture;
    compare_and_apply(state, edges, auths, mapper, env);
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_FALSE(std::filesystem::exists(env.cache_path));
  }

  {  // Only the edges changed: the cache is rewritten, the map keeps its content.
    auto edges2 = edges;
    edges2[0].edge_port = 5000;
    test::LogCapture capture;
    compare_and_apply(state, edges2, auths, mapper, env);
    EXPECT_EQ(capture.count("Periodic refresh: updated (edges_changed=true, auths_changed=false)"),
              1);
    EXPECT_TRUE(std::filesystem::exists(env.cache_path));
  }

  {  // Edges fail, authorizations change: the map follows, the cache does not.
    std::filesystem::remove(env.cache_path);
    test::LogCapture capture;
    compare_and_apply(state, no_edges, std::vector{authorization("c-2")}, mapper, env);
    const std::vector<std::string> expected = {
        "[BASE WEBTRANSPORT] [WARN] Periodic refresh: failed to fetch edges, using cached data",
        "Updating Channel Authorization: " + to_text(authorization("c-2")),
        "[BASE WEBTRANSPORT] [INFO] Periodic refresh: channel authorizations updated (edges fetch "
        "failed, cache not saved)",
    };
    EXPECT_EQ(capture.lines(), expected);
    EXPECT_FALSE(mapper.get_channel_authorization_by_uuid("c-1"));
    EXPECT_TRUE(mapper.get_channel_authorization_by_uuid("c-2"));
    EXPECT_FALSE(std::filesystem::exists(env.cache_path));
  }

  {  // Authorizations fail: nothing changes; both fail: two warnings.
    test::LogCapture capture;
    compare_and_apply(state, edges, no_auths, mapper, env);
    compare_and_apply(state, no_edges, no_auths, mapper, env);
    const std::vector<std::string> expected = {
        "[BASE WEBTRANSPORT] [WARN] Periodic refresh: failed to fetch channel authorizations, "
        "using cached data",
        "[BASE WEBTRANSPORT] [WARN] Periodic refresh: failed to fetch edges, using cached data",
        "[BASE WEBTRANSPORT] [WARN] Periodic refresh: failed to fetch channel authorizations, "
        "using cached data",
    };
    EXPECT_EQ(capture.lines(), expected);
    EXPECT_TRUE(mapper.get_channel_authorization_by_uuid("c-2"));
    EXPECT_FALSE(std::filesystem::exists(env.cache_path));
  }
}

}  // namespace
}  // namespace mce::auth
