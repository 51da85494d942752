#include "monitoring/monitoring_config.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "common/setting_table.h"
#include "common/setting_values.h"
#include "common/yaml_document.h"

namespace mce::monitoring {

namespace {

bool is_numeric_address(const std::string& host) {
  in6_addr v6{};
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// The section's scalar value for key, or nothing when the key is absent or null.
std::optional<std::string> scalar(const YAML::Node& section, const char* key,
                                  std::string_view where, std::vector<std::string>& problems,
                                  bool& bad) {
  const YAML::Node node = section[key];
  if (!node.IsDefined() || node.IsNull()) return std::nullopt;
  if (!node.IsScalar()) {
    problems.push_back(fmt::format("{}.{} must be a single value", where, key));
    bad = true;
    return std::nullopt;
  }
  return node.Scalar();
}

void parse_metrics(const YAML::Node& section, MonitoringSettings& out) {
  if (!section.IsDefined() || section.IsNull()) return;
  if (!section.IsMap()) {
    out.problems.push_back("Metrics must be a mapping (Listen: HOST:PORT); metrics are off");
    return;
  }
  bool bad = false;
  auto listen = scalar(section, "Listen", "Metrics", out.problems, bad);
  if (bad || !listen || listen->empty()) return;
  auto address = parse_listen_address(*listen);
  if (!address) {
    out.problems.push_back(
        fmt::format("Metrics.Listen \"{}\": {}; metrics are off", *listen, address.message()));
    return;
  }
  out.metrics_listen = *address;
}

void parse_qlog(const YAML::Node& section, MonitoringSettings& out) {
  if (!section.IsDefined() || section.IsNull()) return;
  if (!section.IsMap()) {
    out.problems.push_back("Qlog must be a mapping (Directory, MaxTotalMegabytes); qlog is off");
    return;
  }
  bool bad = false;
  auto directory = scalar(section, "Directory", "Qlog", out.problems, bad);
  auto megabytes = scalar(section, "MaxTotalMegabytes", "Qlog", out.problems, bad);
  if (bad || !directory || directory->empty()) return;
  webtransport::QlogSettings settings;
  settings.directory = *directory;
  if (!settings.directory.is_absolute()) {
    out.problems.push_back(
        fmt::format("Qlog.Directory \"{}\" must be an absolute path; qlog is off", *directory));
    return;
  }
  if (megabytes) {
    // 1 TiB at most: anything above is a typo.
    const settings::KeyInfo& range = settings::key_info("Qlog", "MaxTotalMegabytes");
    std::uint64_t mb = 0;
    const char* end = megabytes->data() + megabytes->size();
    const auto [ptr, ec] = std::from_chars(megabytes->data(), end, mb);
    if (ec != std::errc() || ptr != end || mb < range.min || mb > range.max) {
      out.problems.push_back(fmt::format(
          "Qlog.MaxTotalMegabytes \"{}\" must be a whole number from 1 to {}; qlog is off",
          *megabytes, range.max));
      return;
    }
    settings.max_total_bytes = mb * 1024 * 1024;
  }
  out.qlog = std::move(settings);
}

void parse_health(const YAML::Node& section, MonitoringSettings& out) {
  if (!section.IsDefined() || section.IsNull()) return;
  if (!section.IsMap()) {
    out.problems.push_back(fmt::format(
        "Health must be a mapping (CertificateMarginDays); the default margin of {} days is used",
        kDefaultCertificateMarginDays));
    return;
  }
  bool bad = false;
  auto margin = scalar(section, "CertificateMarginDays", "Health", out.problems, bad);
  if (bad || !margin) return;
  // At most a year: certificates are renewed 60 days before they expire; more is a typo. The
  // syntax is the table's, so check-config judges the value as this reader does.
  const settings::KeyInfo& info = settings::key_info("Health", "CertificateMarginDays");
  const auto days = settings::parse_count(section["CertificateMarginDays"], info.min, info.max);
  if (!days) {
    out.problems.push_back(fmt::format(
        "Health.CertificateMarginDays \"{}\" must be a whole number from {} to {}; the default "
        "of {} days is used",
        *margin, info.min, info.max, kDefaultCertificateMarginDays));
    return;
  }
  out.certificate_margin_days = static_cast<std::int64_t>(*days);
}

}  // namespace

std::string ListenAddress::text() const {
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                             : fmt::format("{}:{}", host, port);
}

Result<ListenAddress> parse_listen_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return make_error("expected HOST:PORT");
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return make_error("an IPv6 address goes in brackets, e.g. [::1]:9464");
  }
  ListenAddress address;
  address.host = std::string(host);
  if (!is_numeric_address(address.host)) {
    return make_error("the host must be a numeric IP address, e.g. 127.0.0.1 or [::1]");
  }
  unsigned port = 0;
  const auto [ptr, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || ptr != port_text.data() + port_text.size() ||
      port == 0 || port > 65535) {
    return make_error("the port must be a number from 1 to 65535");
  }
  address.port = static_cast<std::uint16_t>(port);
  return address;
}

MonitoringSettings parse_monitoring_settings(std::string_view yaml_text) {
  MonitoringSettings out;
  auto document = load_single_yaml_document(yaml_text);
  if (!document) {
    out.problems.push_back(fmt::format(
        "the configuration is not valid YAML ({}); metrics and qlog are off", document.message()));
    return out;
  }
  YAML::Node root = document.value();
  if (!root.IsMap()) return out;
  try {
    parse_metrics(root["Metrics"], out);
    parse_qlog(root["Qlog"], out);
    parse_health(root["Health"], out);
  } catch (const YAML::Exception& e) {
    out.problems.push_back(fmt::format("the configuration cannot be read ({})", e.what()));
  }
  return out;
}

MonitoringSettings load_monitoring_settings(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return parse_monitoring_settings(text.str());
}

}  // namespace mce::monitoring
