#include "webtransport/admission.h"

#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>

#include "common/yaml_document.h"
#include "debug_logging/debug_logging.h"
#include "metrics/edge_metrics.h"

namespace mce::webtransport {
namespace {

using mce::log::Category;

constexpr std::string_view kSectionKey = "ConnectionLimits";
constexpr std::size_t kMaxEndsCeiling = 100'000;
constexpr std::size_t kMaxEndsFloor = 1'000;
constexpr std::size_t kMemoryPerEndAllowance = 128 * 1024;

// A plain decimal whole number in [lo, hi], or nothing.
std::optional<std::uint64_t> parse_whole(const YAML::Node& value, std::uint64_t lo,
                                         std::uint64_t hi) {
  if (!value.IsScalar() || (value.Tag() != "?" && value.Tag() != "tag:yaml.org,2002:int")) {
    return std::nullopt;
  }
  std::string_view s = value.Scalar();
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c == '_') continue;  // 100_000 reads as it looks
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n < lo || n > hi) return std::nullopt;
  return n;
}

}  // namespace

std::size_t default_max_ends() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return kMaxEndsCeiling;
  const std::uint64_t bytes =
      static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
  return std::clamp<std::size_t>(bytes / kMemoryPerEndAllowance, kMaxEndsFloor, kMaxEndsCeiling);
}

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
  AdmissionLimits next = current;
  std::set<std::string> keys;
  constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint32_t>::max();
  for (const auto& entry : section) {
    if (!entry.first.IsScalar()) continue;
    const std::string key = entry.first.Scalar();
    if (!keys.insert(key).second) {
      out.error = key + " appears twice";
      return out;
    }
    if (key == "MaxEnds") {
      auto n = parse_whole(entry.second, 1, 10'000'000);
      if (!n) {
        out.error = "MaxEnds must be a whole number from 1 to 10000000";
        return out;
      }
      next.max_ends = *n;
    } else if (key == "MaxPendingSessions") {
      auto n = parse_whole(entry.second, 1, 1'000'000);
      if (!n) {
        out.error = "MaxPendingSessions must be a whole number from 1 to 1000000";
        return out;
      }
      next.max_pending_sessions = *n;
    } else if (key == "RetryAboveNewPerSecond") {
      auto n = parse_whole(entry.second, 0, kUnbounded);
      if (!n) {
        out.error = "RetryAboveNewPerSecond must be a whole number from 0 to 4294967295";
        return out;
      }
      next.retry_above_per_second = static_cast<std::uint32_t>(*n);
    } else {
      out.error = "unknown key " + key;
      return out;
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
  if (parsed.error) {
    MCE_LOG_WARN(Category::BaseWebtransport,
                 "[BASE WEBTRANSPORT] [{}] {}: ConnectionLimits ignored: {}", file, *parsed.error);
    return current;
  }
  return parsed.limits;
}

Admission::Verdict Admission::decide(std::size_t connections, std::size_t pending,
                                     bool address_validated, Clock::time_point now) {
  if (connections >= limits_.max_ends) {
    ++refused_full_;
    metrics::edge().connections_refused[metrics::ConnectionLimit::Ends].inc();
    note_refusal(connections, pending, now);
    return Verdict::RefuseFull;
  }
  if (pending >= limits_.max_pending_sessions) {
    ++refused_pending_;
    metrics::edge().connections_refused[metrics::ConnectionLimit::PendingSessions].inc();
    note_refusal(connections, pending, now);
    return Verdict::RefusePending;
  }
  if (address_validated) return Verdict::Admit;
  if (now - window_start_ >= std::chrono::seconds(1)) {
    window_start_ = now;
    window_count_ = 0;
  }
  if (window_count_ < std::numeric_limits<std::uint32_t>::max()) ++window_count_;
  if (window_count_ > limits_.retry_above_per_second) {
    ++retries_;
    return Verdict::Retry;
  }
  return Verdict::Admit;
}

void Admission::note_refusal(std::size_t connections, std::size_t pending, Clock::time_point now) {
  ++unreported_;
  if (last_report_ && now - *last_report_ < kLogInterval) return;
  MCE_LOG_WARN(Category::BaseWebtransport,
               "[BASE WEBTRANSPORT] [{}] Refused {} new connection(s) {}: {} connections (limit "
               "MaxEnds {}), {} sessions waiting (limit MaxPendingSessions {}); {} refused since "
               "start",
               unreported_, last_report_ ? "in the last interval" : "now", connections,
               limits_.max_ends, pending, limits_.max_pending_sessions,
               refused_full_ + refused_pending_);
  unreported_ = 0;
  last_report_ = now;
}

}  // namespace mce::webtransport
