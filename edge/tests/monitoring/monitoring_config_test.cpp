#include "monitoring/monitoring_config.h"

#include <gtest/gtest.h>

namespace mce::monitoring {
namespace {

TEST(ListenAddress, ParsesNumericAddressesAndRefusesTheRest) {
  const struct {
    const char* text;
    const char* host;  // nullptr: refused
    unsigned port;
  } cases[] = {
      {"127.0.0.1:9464", "127.0.0.1", 9464},
      {"0.0.0.0:1", "0.0.0.0", 1},
      {"[::1]:9464", "::1", 9464},
      {"[::]:65535", "::", 65535},
      {"::1:9464", nullptr, 0},        // IPv6 without brackets
      {"localhost:9464", nullptr, 0},  // names are not resolved
      {"127.0.0.1", nullptr, 0},       // no port
      {"127.0.0.1:", nullptr, 0},
      {"127.0.0.1:0", nullptr, 0},
      {"127.0.0.1:65536", nullptr, 0},
      {"127.0.0.1:94x4", nullptr, 0},
      {"127.0.0.1:-1", nullptr, 0},
      {"300.0.0.1:9464", nullptr, 0},
      {":9464", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto parsed = parse_listen_address(c.text);
    if (c.host == nullptr) {
      EXPECT_FALSE(parsed) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.message();
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->text(), c.text);
  }
}

TEST(MonitoringSettings, OffUnlessConfigured) {
  for (const char* yaml : {"", "DebugLogging:\n  ChannelSession: 2\n", "Metrics:\n",
                           "Metrics:\n  Listen:\n", "Qlog:\n  Directory: \"\"\n"}) {
    const auto s = parse_monitoring_settings(yaml);
    EXPECT_FALSE(s.metrics_listen) << yaml;
    EXPECT_FALSE(s.qlog) << yaml;
    EXPECT_TRUE(s.problems.empty()) << yaml;
  }
}

TEST(MonitoringSettings, ReadsBothSections) {
  const auto s = parse_monitoring_settings(
      "Metrics:\n  Listen: \"[::1]:9100\"\nQlog:\n  Directory: /var/tmp/q\n  "
      "MaxTotalMegabytes: 3\n");
  ASSERT_TRUE(s.metrics_listen);
  EXPECT_EQ(s.metrics_listen->text(), "[::1]:9100");
  ASSERT_TRUE(s.qlog);
  EXPECT_EQ(s.qlog->directory, "/var/tmp/q");
  EXPECT_EQ(s.qlog->max_total_bytes, 3u * 1024 * 1024);
  EXPECT_TRUE(s.problems.empty());
  // The default bound.
  const auto d = parse_monitoring_settings("Qlog:\n  Directory: /q\n");
  ASSERT_TRUE(d.qlog);
  EXPECT_EQ(d.qlog->max_total_bytes, 256u * 1024 * 1024);
}

TEST(MonitoringSettings, BadSettingsAreReportedAndLeaveTheFeatureOff) {
  const struct {
    const char* yaml;
    const char* problem;  // a part of the report
  } cases[] = {
      {"Metrics:\n  Listen: nowhere\n", "Metrics.Listen \"nowhere\""},
      {"Metrics: 127.0.0.1:9464\n", "Metrics must be a mapping"},
      {"Metrics:\n  Listen: [1, 2]\n", "Metrics.Listen must be a single value"},
      {"Qlog:\n  Directory: relative/dir\n", "must be an absolute path"},
      {"Qlog:\n  Directory: /q\n  MaxTotalMegabytes: 0\n", "Qlog.MaxTotalMegabytes \"0\""},
      {"Qlog:\n  Directory: /q\n  MaxTotalMegabytes: lots\n", "Qlog.MaxTotalMegabytes \"lots\""},
      {"Metrics: [unclosed\n", "not valid YAML"},
      // Read like every other section: one document, and no top-level ',' (at which yaml-cpp
      // alone would start empty documents for ever).
      {"Metrics:\n  Listen: 127.0.0.1:9464\n---\nQlog:\n  Directory: /q\n",
       "2 YAML documents; expected one at line 4 column 1"},
      {"- Metrics\n,\n", "unexpected ',' at line 2 column 1"},
  };
  for (const auto& c : cases) {
    const auto s = parse_monitoring_settings(c.yaml);
    EXPECT_FALSE(s.metrics_listen) << c.yaml;
    EXPECT_FALSE(s.qlog) << c.yaml;
    ASSERT_EQ(s.problems.size(), 1u) << c.yaml;
    EXPECT_NE(s.problems[0].find(c.problem), std::string::npos) << s.problems[0];
  }
  // One bad section leaves the other working.
  const auto mixed =
      parse_monitoring_settings("Metrics:\n  Listen: 127.0.0.1:99999\nQlog:\n  Directory: /q\n");
  EXPECT_FALSE(mixed.metrics_listen);
  EXPECT_TRUE(mixed.qlog);
  EXPECT_EQ(mixed.problems.size(), 1u);
}

TEST(MonitoringSettings, CertificateMarginDaysWithinItsRangeElseTheDefault) {
  const struct {
    const char* yaml;
    std::int64_t days;
    const char* problem;  // a part of the report, or empty
  } cases[] = {
      {"", 7, ""},
      {"Health:\n  CertificateMarginDays: 14\n", 14, ""},
      {"Health:\n  CertificateMarginDays: 0\n", 0, ""},
      {"Health:\n  CertificateMarginDays: 365\n", 365, ""},
      {"Health:\n  CertificateMarginDays: 366\n", 7, "Health.CertificateMarginDays \"366\""},
      {"Health:\n  CertificateMarginDays: -1\n", 7, "from 0 to 365"},
      {"Health:\n  CertificateMarginDays: a week\n", 7, "the default of 7 days is used"},
      {"Health: 7\n", 7, "Health must be a mapping"},
  };
  for (const auto& c : cases) {
    const auto s = parse_monitoring_settings(c.yaml);
    EXPECT_EQ(s.certificate_margin_days, c.days) << c.yaml;
    if (*c.problem == '\0') {
      EXPECT_TRUE(s.problems.empty()) << c.yaml;
    } else {
      ASSERT_EQ(s.problems.size(), 1u) << c.yaml;
      EXPECT_NE(s.problems[0].find(c.problem), std::string::npos) << s.problems[0];
    }
  }
}

}  // namespace
}  // namespace mce::monitoring
