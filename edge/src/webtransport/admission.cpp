/*
 * Decides what happens to a packet that would start a new connection: admit it, ask for a Retry,
 * or refuse it. Both public decision calls take the mutex and run the same checks, one on numbers
 * the caller passes in, the other on the shared counters, which it also raises on admission.
 * Refusals at the hard limits come first, then the pass for validated addresses, then the rate and
 * half-open thresholds. Each refusal also feeds a rate-limited log summary.
 */
#include "webtransport/admission.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>

#include "debug_logging/debug_logging.h"
#include "metrics/edge_metrics.h"
#include "webtransport/mix64.h"

namespace mce::webtransport {
namespace {

using mce::log::Category;

constexpr std::size_t kMaxEndsCeiling = 100'000;
constexpr std::size_t kMaxEndsFloor = 1'000;
// With 4 KiB pages, 262,144 pages make 1 GiB, which gives 8,192 ends; below 125 MiB the floor
// applies.
constexpr std::size_t kMemoryPerEndAllowance = 128 * 1024;

// What counts as one source: an IPv4 address (also seen as IPv4-mapped IPv6), or the /64 network
// of an IPv6 address, which one host commonly holds whole and could spread its connections over.
// The family goes in too, so the two never share a key by accident.
std::uint64_t source_key(const sockaddr* sa, std::uint64_t seed) {
  // A null address or another family leaves both values at zero, so all such sources share one
  // counter.
  std::uint64_t word = 0;
  std::uint64_t family = 0;
  if (sa && sa->sa_family == AF_INET6) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
      std::uint32_t v4 = 0;
      // The last four bytes of a mapped address are the IPv4 address in network order, the same
      // bytes the AF_INET branch copies, so both forms give one key.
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
  // sysconf returns -1 when it cannot tell; the cast below would turn that into a huge number.
  if (pages <= 0 || page_size <= 0) return kMaxEndsCeiling;
  const std::uint64_t bytes =
      static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
  return std::clamp<std::size_t>(bytes / kMemoryPerEndAllowance, kMaxEndsFloor, kMaxEndsCeiling);
}

Admission::Admission(AdmissionLimits limits, std::optional<std::uint64_t> source_seed)
    : limits_(limits), sources_(kSourceSlots), source_seed_(0) {
  if (source_seed) {
    source_seed_ = *source_seed;
  } else {
    std::random_device random;
    // One call yields 32 bits, so two are joined to fill the seed.
    source_seed_ = (std::uint64_t{random()} << 32) ^ random();
  }
}

Admission::Verdict Admission::decide(std::size_t connections, std::size_t pending,
                                     std::size_t half_open, bool address_validated,
                                     const sockaddr* source, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  return decide_locked(connections, pending, half_open, address_validated, source, now);
}

Admission::Verdict Admission::decide_held(bool address_validated, const sockaddr* source,
                                          Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // The lock spans both the reading and the raising of the counters: with a limit of 100 and 99
  // held, the first caller makes it 100 and the next is refused.
  const Verdict v = decide_locked(
      connections_.load(std::memory_order_relaxed), pending_.load(std::memory_order_relaxed),
      half_open_.load(std::memory_order_relaxed), address_validated, source, now);
  if (v == Verdict::Admit) {
    connections_.fetch_add(1, std::memory_order_relaxed);
    half_open_.fetch_add(1, std::memory_order_relaxed);
  }
  return v;
}

// Callers must give back no more than was counted: the counters are unsigned, and going below zero
// would wrap to a huge value that reads as a full edge.
void Admission::release(std::size_t connections, std::size_t half_open) {
  connections_.fetch_sub(connections, std::memory_order_relaxed);
  half_open_.fetch_sub(half_open, std::memory_order_relaxed);
}

Admission::Verdict Admission::decide_locked(std::size_t connections, std::size_t pending,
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
  // Returning before the windows are touched keeps an end that comes back with its token from
  // being counted twice.
  if (address_validated) return Verdict::Admit;
  // Both windows advance before either is tested, so attempts answered with Retry still count
  // towards the rate.
  const std::uint32_t in_window = window_.add(now);
  const std::uint32_t from_source =
      sources_[source_key(source, source_seed_) % kSourceSlots].add(now);
  // With a threshold of 20, the 20th arrival in a window passes and the 21st does not; at 0 even
  // the first exceeds it.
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
  // The first refusal is logged at once. With further ones 3 and 12 seconds later, the second only
  // raises the count and the third logs 2.
  if (last_report_ && now - *last_report_ < kLogInterval) return;
  MCE_LOG_WARN(Category::BaseWebtransport,
               "[BASE WEBTRANSPORT] [{}] Refused {} new connection(s) {}: {} connections (limit "
               "MaxEnds {}), {} sessions waiting (limit MaxPendingSessions {}); {} refused since "
               "start",
               unreported_, last_report_ ? "in the last interval" : "now", connections,
               limits_.max_ends, pending, limits_.max_pending_sessions,
               refused_full_.load(std::memory_order_relaxed) +
                   refused_pending_.load(std::memory_order_relaxed));
  unreported_ = 0;
  last_report_ = now;
}

}  // namespace mce::webtransport
