#include "relay_services/edge_settings.h"

#include <yaml-cpp/yaml.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "common/yaml_document.h"

namespace mce::services {

namespace {

std::optional<std::uint64_t> number_in(const YAML::Node& section, const char* key,
                                       std::uint64_t min, std::uint64_t max) {
  if (!section.IsMap()) return std::nullopt;
  const YAML::Node value = section[key];
  if (!value || !value.IsScalar()) return std::nullopt;
  const std::string& text = value.Scalar();
  if (text.empty() || text.size() > 12) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n < min || n > max) return std::nullopt;
  return n;
}

}  // namespace

EdgeSettings parse_edge_settings(std::string_view yaml_text) {
  EdgeSettings settings;
  auto document = load_single_yaml_document(yaml_text);
  if (!document) return settings;
  YAML::Node root = document.value();
  if (!root.IsMap()) return settings;
  const YAML::Node spool = root["SessionLogSpool"];
  if (auto mib = number_in(spool, "MaxSizeMiB", 1, 65536)) {
    settings.spool_max_bytes = *mib * 1024 * 1024;
  }
  if (auto n = number_in(spool, "DeadLetterAfterAttempts", 1, 1'000'000)) {
    settings.dead_letter_after_attempts = static_cast<std::uint32_t>(*n);
  }
  if (auto n = number_in(spool, "DeadLetterAfterMinutes", 0, 10'080)) {
    settings.dead_letter_after = std::chrono::minutes(*n);
  }
  const YAML::Node limits = root["EndLimits"];
  if (auto n = number_in(limits, "PendingSessionsPerEnd", 1, 1'000'000)) {
    settings.end_limits.pending_sessions_per_end = static_cast<std::size_t>(*n);
  }
  if (auto n = number_in(limits, "OpenRequestsPerSecond", 1, 1'000'000)) {
    settings.end_limits.open_requests_per_second = static_cast<std::uint32_t>(*n);
  }
  if (auto n = number_in(limits, "ControlQueueMessages", 1, 1'000'000)) {
    settings.end_limits.control_queue_messages = static_cast<std::size_t>(*n);
  }
  if (auto n = number_in(limits, "ControlQueueKiB", 1, 1'048'576)) {
    settings.end_limits.control_queue_bytes = static_cast<std::size_t>(*n) * 1024;
  }
  if (auto n = number_in(limits, "ControlWriteDeadlineSeconds", 1, 3600)) {
    settings.end_limits.control_write_deadline = std::chrono::seconds(*n);
  }
  if (auto n = number_in(limits, "OpenResponseWaitsPerEnd", 1, 1'000'000)) {
    settings.end_limits.open_response_waits_per_end = static_cast<std::size_t>(*n);
  }
  if (auto n = number_in(limits, "ConnectionsPerEnd", 1, 100'000)) {
    settings.end_limits.connections_per_end = static_cast<std::size_t>(*n);
  }
  if (auto n = number_in(limits, "ControlLogLinesPerSecond", 1, 1'000'000)) {
    settings.end_limits.control_log_lines_per_second = static_cast<std::uint32_t>(*n);
  }
  if (auto n = number_in(limits, "HandshakeLogLinesPerSecond", 1, 1'000'000)) {
    settings.end_limits.handshake_log_lines_per_second = static_cast<std::uint32_t>(*n);
  }
  if (auto n = number_in(limits, "RequestHeaderKiB", 1, 16384)) {
    settings.request_header_bytes = static_cast<std::size_t>(*n) * 1024;
  }
  // Beside the category thresholds, which the diagnostic log reads from the same section; any
  // value but the two words keeps the default.
  const YAML::Node logging = root["DebugLogging"];
  if (logging.IsMap()) {
    const YAML::Node updates = logging["AuthorizationUpdates"];
    if (updates && updates.IsScalar()) {
      if (updates.Scalar() == "changes") settings.print_only_authorization_changes = true;
      if (updates.Scalar() == "all") settings.print_only_authorization_changes = false;
    }
  }
  return settings;
}

EdgeSettings load_edge_settings(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return EdgeSettings{};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse_edge_settings(text);
}

}  // namespace mce::services
