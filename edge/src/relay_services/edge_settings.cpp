/*
 * Turns the edge's YAML text into an EdgeSettings that starts out with its defaults. Each
 * recognised value overwrites one field on its own, so one bad value leaves the others in force,
 * while text that does not load or is not a map at its root leaves every default. Numbers pass
 * through number_in, which takes their bounds from the settings table; units are converted only
 * after that check.
 */
#include "relay_services/edge_settings.h"

#include <yaml-cpp/yaml.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "common/setting_table.h"
#include "common/setting_values.h"
#include "common/yaml_document.h"

namespace mce::services {

namespace {

// The key's value when it is there and in the range the settings table gives it.
std::optional<std::uint64_t> number_in(const YAML::Node& section, std::string_view section_name,
                                       const char* key) {
  // Tested before the lookup, because yaml-cpp throws when a scalar is indexed by key. An absent
  // section ends here too.
  if (!section.IsMap()) return std::nullopt;
  const settings::KeyInfo& info = settings::key_info(section_name, key);
  return settings::parse_count(section[key], info.min, info.max);
}

}  // namespace

EdgeSettings parse_edge_settings(std::string_view yaml_text) {
  EdgeSettings settings;
  auto document = load_single_yaml_document(yaml_text);
  if (!document) return settings;
  // Not const on purpose of lookup: on a mutable node a missing section comes back undefined and
  // IsMap is false, whereas the const lookup returns an invalid node whose IsMap throws.
  YAML::Node root = document.value();
  if (!root.IsMap()) return settings;
  const YAML::Node spool = root["SessionLogSpool"];
  if (auto mib = number_in(spool, "SessionLogSpool", "MaxSizeMiB")) {
    settings.spool_max_bytes = *mib * 1024 * 1024;
  }
  if (auto n = number_in(spool, "SessionLogSpool", "DeadLetterAfterAttempts")) {
    settings.dead_letter_after_attempts = static_cast<std::uint32_t>(*n);
  }
  // The test is for presence, not for a non-zero value: 0 is within the range and sets a zero
  // duration instead of keeping the default.
  if (auto n = number_in(spool, "SessionLogSpool", "DeadLetterAfterMinutes")) {
    settings.dead_letter_after = std::chrono::minutes(*n);
  }
  const YAML::Node limits = root["EndLimits"];
  if (auto n = number_in(limits, "EndLimits", "PendingSessionsPerEnd")) {
    settings.end_limits.pending_sessions_per_end = static_cast<std::size_t>(*n);
  }
  if (auto n = number_in(limits, "EndLimits", "OpenRequestsPerSecond")) {
    settings.end_limits.open_requests_per_second = static_cast<std::uint32_t>(*n);
  }
  if (auto n = number_in(limits, "EndLimits", "ControlQueueMessages")) {
    settings.end_limits.control_queue_messages = static_cast<std::size_t>(*n);
  }
  // The range applies to the KiB figure as written; 256 is stored as 262144 bytes.
  if (auto n = number_in(limits, "EndLimits", "ControlQueueKiB")) {
    settings.end_limits.control_queue_bytes = static_cast<std::size_t>(*n) * 1024;
  }
  if (auto n = number_in(limits, "EndLimits", "ControlWriteDeadlineSeconds")) {
    settings.end_limits.control_write_deadline = std::chrono::seconds(*n);
  }
  if (auto n = number_in(limits, "EndLimits", "OpenResponseWaitsPerEnd")) {
    settings.end_limits.open_response_waits_per_end = static_cast<std::size_t>(*n);
  }
  if (auto n = number_in(limits, "EndLimits", "ConnectionsPerEnd")) {
    settings.end_limits.connections_per_end = static_cast<std::size_t>(*n);
  }
  if (auto n = number_in(limits, "EndLimits", "ControlLogLinesPerSecond")) {
    settings.end_limits.control_log_lines_per_second = static_cast<std::uint32_t>(*n);
  }
  if (auto n = number_in(limits, "EndLimits", "HandshakeLogLinesPerSecond")) {
    settings.end_limits.handshake_log_lines_per_second = static_cast<std::uint32_t>(*n);
  }
  if (auto n = number_in(limits, "EndLimits", "RequestHeaderKiB")) {
    settings.request_header_bytes = static_cast<std::size_t>(*n) * 1024;
  }
  // Without a usable value the optional stays empty, which tells the reader of the settings to
  // choose the number of loops.
  if (auto n = number_in(root["Network"], "Network", "NetworkLoops")) {
    settings.network_loops = static_cast<std::size_t>(*n);
  }
  // Beside the category thresholds, which the diagnostic log reads from the same section; any
  // value but the two words keeps the default.
  const YAML::Node logging = root["DebugLogging"];
  if (logging.IsMap()) {
    const YAML::Node updates = logging["AuthorizationUpdates"];
    // The definedness test must come first: a missing key gives an invalid node here, and IsScalar
    // would throw on it. The comparisons below are case-sensitive.
    if (updates && updates.IsScalar()) {
      if (updates.Scalar() == "changes") settings.print_only_authorization_changes = true;
      if (updates.Scalar() == "all") settings.print_only_authorization_changes = false;
    }
  }
  return settings;
}

EdgeSettings load_edge_settings(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  // Any failure to open the file ends here, not just a missing one.
  if (!in) return EdgeSettings{};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse_edge_settings(text);
}

}  // namespace mce::services
