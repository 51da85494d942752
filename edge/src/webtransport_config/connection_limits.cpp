/*
 * Turns one YAML section into admission limits, starting from the values the caller already has.
 * The loader reads the file and passes its text to the parser, which finds the section, checks
 * each key against the shared setting table and fills in a copy of the limits. The copy is
 * returned only when the whole section is good. On an error the loader logs a warning and keeps
 * the caller's values.
 */
#include "webtransport_config/connection_limits.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <set>

#include "common/setting_table.h"
#include "common/setting_values.h"
#include "common/yaml_document.h"
#include "debug_logging/debug_logging.h"

namespace mce::webtransport_config {
namespace {

using mce::log::Category;
using webtransport::AdmissionLimits;

constexpr std::string_view kSectionKey = "ConnectionLimits";

}  // namespace

AdmissionLimitsParse parse_admission_limits(std::string_view yaml_text, AdmissionLimits current) {
  AdmissionLimitsParse out{current, std::nullopt};
  auto document = load_single_yaml_document(yaml_text);
  if (!document) {
    out.error = "not readable as YAML: " + document.message();
    return out;
  }
  YAML::Node root = document.value();
  if (!root.IsMap()) return out;
  YAML::Node section;
  bool seen = false;
  // Goes through all entries without stopping at the match, so that a second section of the same
  // name is noticed.
  for (const auto& entry : root) {
    if (!entry.first.IsScalar() || entry.first.Scalar() != kSectionKey) continue;
    if (seen) {
      out.error = "the section appears twice";
      return out;
    }
    seen = true;
    section = entry.second;
  }
  if (!seen || section.IsNull()) return out;
  if (!section.IsMap()) {
    out.error = "the section is not a mapping";
    return out;
  }
  // Values collect in a copy, so an error return still carries the old limits: a good MaxEnds
  // followed by an unknown key changes nothing.
  AdmissionLimits next = current;
  std::set<std::string> keys;
  for (const auto& entry : section) {
    if (!entry.first.IsScalar()) continue;
    const std::string key = entry.first.Scalar();
    if (!keys.insert(key).second) {
      out.error = key + " appears twice";
      return out;
    }
    // The table supplies the accepted names and ranges, the chain below the field each one sets; a
    // new setting needs an entry in both.
    const settings::KeyInfo* info = settings::find_key(kSectionKey, key);
    if (info == nullptr) {
      out.error = "unknown key " + key;
      return out;
    }
    auto n = settings::parse_whole(entry.second, info->min, info->max);
    if (!n) {
      out.error = fmt::format("{} must be a whole number from {} to {}", key, info->min, info->max);
      return out;
    }
    if (key == "MaxEnds") {
      next.max_ends = *n;
    } else if (key == "MaxPendingSessions") {
      next.max_pending_sessions = *n;
    } else if (key == "RetryAboveNewPerSecond") {
      next.retry_above_per_second = static_cast<std::uint32_t>(*n);
    } else if (key == "RetryAboveNewPerSecondPerSource") {
      next.retry_above_per_source_per_second = static_cast<std::uint32_t>(*n);
    } else if (key == "RetryAboveHalfOpen") {
      next.retry_above_half_open = static_cast<std::uint32_t>(*n);
    } else if (key == "MaxHandshakesPerTurn") {
      next.max_handshakes_per_turn = static_cast<std::uint32_t>(*n);
    } else if (key == "HandshakeTimeoutSeconds") {
      next.handshake_timeout = std::chrono::seconds(*n);
    } else if (key == "MaxHandedOverKiB") {
      // Converted from KiB to bytes, with the product computed as size_t: 64 becomes 65536.
      next.max_handed_over_bytes = static_cast<std::size_t>(*n) * 1024;
    }
  }
  out.limits = next;
  return out;
}

AdmissionLimits load_admission_limits(const std::string& file, AdmissionLimits current) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return current;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = parse_admission_limits(text, current);
  // A missing or null section is no error: nothing is logged and the limits returned equal
  // current.
  if (parsed.error) {
    MCE_LOG_WARN(Category::BaseWebtransport,
                 "[BASE WEBTRANSPORT] [{}] {}: ConnectionLimits ignored: {}", file, *parsed.error);
    return current;
  }
  return parsed.limits;
}

}  // namespace mce::webtransport_config
