#include "webtransport/admission.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <set>

#include "common/setting_table.h"
#include "common/setting_values.h"
#include "common/yaml_document.h"
#include "debug_logging/debug_logging.h"
#include "metrics/edge_metrics.h"
#include "webtransport/mix64.h"

namespace mce::webtransport {
namespace {

using mce::log::Category;

constexpr std::string_view kSectionKey = "ConnectionLimits";
constexpr std::size_t kMaxEndsCeiling = 100'000;
constexpr std::size_t kMaxEndsFloor = 1'000;
constexpr std::size_t kMemoryPerEndAllowance = 128 * 1024;

// What counts as one source: an IPv4 address (also seen as IPv4-mapped IPv6), or the /64 network
// of an IPv6 address, which one host commonly holds whole and could spread its connections over.
// The family goes in too, so the two never share a key by accident.
std::uint64_t source_key(const sockaddr* sa, std::uint64_t seed) {
  std::uint64_t word = 0;
  std::uint64_t family = 0;
  if (sa && sa->sa_family == AF_INET6) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
      std::uint32_t v4 = 0;
      std::memcpy(&v4, a6->sin6_addr.s6_addr + 12, sizeof(v4));
      word = v4;
      family = 4;
    } else {
      std::memcpy(&word, a6->sin6_addr.s6_addr, sizeof(word));
      family = 6;
    }
  } else if (sa && sa->sa_family == AF_INET) {
    std::uint32_t v4 = 0;
    std::memcpy(&v4, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, sizeof(v4));
    word = v4;
    family = 4;
  }
  return mix64(mix64(seed ^ family) ^ word);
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
  for (const auto& entry : section) {
    if (!entry.first.IsScalar()) continue;
    const std::string key = entry.first.Scalar();
    if (!keys.insert(key).second) {
      out.error = key + " appears twice";
      return out;
    }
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

Admission::Admission(AdmissionLimits limits, std::optional<std::uint64_t> source_seed)
    : limits_(limits), sources_(kSourceSlots), source_seed_(0) {
  if (source_seed) {
    source_seed_ = *source_seed;
  } else {
    std::random_device random;
    source_seed_ = (std::uint64_t{random()} << 32) ^ random();
  }
}

Admission::Verdict Admission::decide(std::size_t connections, std::size_t pending,
                                     std::size_t half_open, bool address_validated,
                                     const sockaddr* source, Clock::time_point now) {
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
  const std::uint32_t in_window = window_.add(now);
  const std::uint32_t from_source =
      sources_[source_key(source, source_seed_) % kSourceSlots].add(now);
  if (in_window > limits_.retry_above_per_second) {
    ++retries_;
    return Verdict::Retry;
  }
  if (from_source > limits_.retry_above_per_source_per_second) {
    ++retries_;
    ++retries_for_source_;
    return Verdict::Retry;
  }
  if (half_open >= limits_.retry_above_half_open) {
    ++retries_;
    ++retries_for_half_open_;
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
