#pragma once
// The monitoring settings of the edge's configuration file (mossyconduit-edge.yaml):
//
//   Metrics:
//     Listen: 127.0.0.1:9464        # serve /metrics over HTTP here; absent: no listener
//   Qlog:
//     Directory: /opt/mossyconduit-edge/qlog   # one qlog file per connection; absent: none
//     MaxTotalMegabytes: 256                   # oldest files removed beyond this
//   Health:
//     CertificateMarginDays: 7      # not ready once the certificate expires within this; 0 to 365
//
// Metrics and qlog are off unless configured. A setting that cannot be used is reported in
// `problems` and leaves its feature off; it never stops the edge.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "monitoring/readiness.h"
#include "webtransport/qlog_settings.h"

namespace mce::monitoring {

struct ListenAddress {
  std::string host;  // a numeric IPv4 or IPv6 address
  std::uint16_t port = 0;

  // "127.0.0.1:9464", "[::1]:9464"
  std::string text() const;
};

struct MonitoringSettings {
  std::optional<ListenAddress> metrics_listen;
  std::optional<webtransport::QlogSettings> qlog;
  std::int64_t certificate_margin_days = kDefaultCertificateMarginDays;
  std::vector<std::string> problems;
};

// "HOST:PORT" with a numeric address (IPv6 in brackets) and a port from 1 to 65535.
Result<ListenAddress> parse_listen_address(std::string_view text);

MonitoringSettings parse_monitoring_settings(std::string_view yaml_text);

// Reads the file; a file that is missing means nothing is configured.
MonitoringSettings load_monitoring_settings(const std::string& path);

}  // namespace mce::monitoring
