#pragma once
// Admission of new QUIC connections, decided on the first Initial packet before any handshake
// state exists: refuse at the connection limit or when too many sessions wait to be taken,
// demand address validation (Retry) while new connections arrive faster than a threshold (for the
// whole edge, or from one source) or while many handshakes are left half open, else admit. Refusals
// are counted and logged at a bounded rate: a flood of refused Initials must cost neither memory
// nor a log line each.
//
// Shared by every network loop's dispatcher, so the limits are the edge's: thread-safe. A decision
// takes a lock, which is on the path of new connections only, never on that of established ones.
// The connections, half-open handshakes and waiting sessions it limits are held here as the
// sum over the loops; a decision that admits counts its connection at once, so that two loops
// deciding together cannot both take the last place.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

namespace mce::webtransport {

struct AdmissionLimits {
  // Connections the server holds at most, handshaking ones included.
  std::size_t max_ends = 100'000;
  // Connections handed over but not yet taken by the accepting side.
  std::size_t max_pending_sessions = 1'024;
  // New connections per second above which a new end must first prove its address with a Retry
  // round trip. 0 demands it from every new end.
  std::uint32_t retry_above_per_second = 1'000;
  // The same for the new connections from one source (an IPv4 address, or an IPv6 /64 network):
  // one source cannot spend the edge's handshakes without proving it receives at its address.
  std::uint32_t retry_above_per_source_per_second = 20;
  // Connections still in their handshake above which every new end must prove its address first.
  // A peer that answers nothing (a forged source address) leaves its connection half open until
  // the handshake time-out, so under such a flood this engages after a few hundred handshakes and
  // the rest of the flood costs one Retry packet each; ends that do answer finish their
  // handshakes within a round trip or two and seldom leave many open.
  std::uint32_t retry_above_half_open = 256;
  // Handshakes the server starts in one turn of its receive loop. Once they have started, the
  // loop reads no more this turn (what is queued waits in the socket) and the relay's work runs
  // first, so a burst of new ends cannot starve the established ones.
  std::uint32_t max_handshakes_per_turn = 16;
  // A connection whose QUIC/TLS handshake has not completed within this time is dropped (a peer
  // that sends an Initial and goes silent holds its state no longer).
  std::chrono::milliseconds handshake_timeout{10'000};
  // With several network loops: bytes of datagrams one loop read for another and handed over,
  // not yet taken by that loop, at most per loop; more are dropped. Without the socket-selection
  // program a peer decides which loop reads its datagrams, and this bounds what that costs.
  std::size_t max_handed_over_bytes = 4 * 1024 * 1024;
};

// The default connection limit for this machine: one end per 128 KiB of physical memory (a
// generous allowance over what an idle end takes), at most 100,000, at least 1,000.
std::size_t default_max_ends();

class Admission {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Verdict { Admit, Retry, RefuseFull, RefusePending };

  // `source_seed` keys the hash that spreads sources over the rate table (random when absent).
  explicit Admission(AdmissionLimits limits, std::optional<std::uint64_t> source_seed = {});

  // For an Initial that would start a connection, from `source` (the peer's address), while the
  // server holds `connections` connections, `half_open` of them still in their handshake, and
  // `pending` sessions wait to be taken. `address_validated` is true when the Initial carries a
  // valid Retry token.
  Verdict decide(std::size_t connections, std::size_t pending, std::size_t half_open,
                 bool address_validated, const sockaddr* source, Clock::time_point now);

  // The same decision on what the dispatchers hold (below). Admit counts the new connection as
  // held and half open at once; a dispatcher that then does not make it gives it back with
  // release(1, 1).
  Verdict decide_held(bool address_validated, const sockaddr* source, Clock::time_point now);
  // What the dispatchers report as it changes: held connections went away (`half_open` of them
  // before their handshake completed), a handshake completed, a session was queued for or taken
  // by the accepting side.
  void release(std::size_t connections, std::size_t half_open);
  void handshake_done() { half_open_.fetch_sub(1, std::memory_order_relaxed); }
  void session_queued() { pending_.fetch_add(1, std::memory_order_relaxed); }
  void sessions_taken(std::size_t n = 1) { pending_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t connections() const { return connections_.load(std::memory_order_relaxed); }

  const AdmissionLimits& limits() const { return limits_; }
  std::uint64_t refused_full() const { return refused_full_.load(std::memory_order_relaxed); }
  std::uint64_t refused_pending() const { return refused_pending_.load(std::memory_order_relaxed); }
  // Retry asked, for any reason; of those, for the source's own rate, and for the half-open
  // connections.
  std::uint64_t retries() const { return retries_.load(std::memory_order_relaxed); }
  std::uint64_t retries_for_source() const {
    return retries_for_source_.load(std::memory_order_relaxed);
  }
  std::uint64_t retries_for_half_open() const {
    return retries_for_half_open_.load(std::memory_order_relaxed);
  }

  // The sources' rates are counted in a fixed table of this many counters, each shared by the
  // sources a per-process keyed hash puts there: memory stays the same however many (spoofed)
  // sources send, and a shared counter can only ask for a Retry too many, never one too few.
  static constexpr std::size_t kSourceSlots = 4096;

  // At most one summary line per this interval, whatever the refusal rate.
  static constexpr std::chrono::seconds kLogInterval{10};

 private:
  Verdict decide_locked(std::size_t connections, std::size_t pending, std::size_t half_open,
                        bool address_validated, const sockaddr* source, Clock::time_point now);
  void note_refusal(std::size_t connections, std::size_t pending, Clock::time_point now);

  AdmissionLimits limits_;
  // Guards the decision: the windows, the source table and the report state below.
  std::mutex mutex_;
  // Held by the dispatchers, all loops together. Changed without the lock where it cannot let a
  // decision take a place that is not there (a connection leaving, a session taken).
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> half_open_{0};
  std::atomic<std::size_t> pending_{0};
  std::atomic<std::uint64_t> refused_full_{0};
  std::atomic<std::uint64_t> refused_pending_{0};
  std::atomic<std::uint64_t> retries_{0};
  // Refusals not yet reported, and when the last report was written.
  std::uint64_t unreported_ = 0;
  std::optional<Clock::time_point> last_report_;
  // New connections seen in the current one-second window.
  struct SecondWindow {
    Clock::time_point start{};
    std::uint32_t count = 0;
    // Counts one more, starting a new window when a second has passed; returns the count.
    std::uint32_t add(Clock::time_point now) {
      if (now - start >= std::chrono::seconds(1)) {
        start = now;
        count = 0;
      }
      if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
      return count;
    }
  };
  SecondWindow window_;
  // The same per source (kSourceSlots of them).
  std::vector<SecondWindow> sources_;
  std::uint64_t source_seed_;
  std::atomic<std::uint64_t> retries_for_source_{0};
  std::atomic<std::uint64_t> retries_for_half_open_{0};
};

}  // namespace mce::webtransport
