#pragma once
// Limits per end on channel open requests, so that one authorized end cannot make the edge hold
// unbounded state or forward without bound:
//
// - pending sessions: sessions an end has asked for as initiator that are not established yet
//   (the responder has not answered). Each one holds a ChannelSession until the responder answers,
//   the end leaves, or the reaper removes it after 30 + 10 s. A legitimate end rarely has more than
//   a handful waiting; the default 256 leaves ample room.
// - open requests per second: a token bucket per end, refilled at this rate, holding at most one
//   second's worth. The default 1000 is far above what a program opening channels for its users
//   needs, and bounds what the edge forwards to a responder on one end's behalf.
//
// A refused request gets no answer beyond what the protocol already gives (the initiator never
// receives an open response), and one log line per end and second says why.
//
// What else one end can make the edge hold is bounded here too:
// - its outgoing control queue (control_queue.h): messages and bytes waiting to be written to it,
//   and how long the message being written may wait for the transport to take it. An end that
//   reads its control stream never comes near: a message is taken as soon as the stream has room,
//   and the stream holds a megabyte before its writer waits.
// - open responses waiting for the stream they name (up to 30 s each): a responder has about one
//   per channel it is accepting at the moment.
// - connections presenting its certificate at once. A new one beyond the bound closes the oldest,
//   so an end that lost its network and reconnects is never locked out by its own stale
//   connections, which would otherwise linger until their idle timeout.
// - lines its control messages add to the diagnostic log (input_log.h), per connection.
//
// EndAdmission is shared by the handlers of every network loop: its tables sit behind a
// std::mutex held only for the lookup and update of one entry.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "relay/token_bucket.h"

namespace mce::relay {

struct EndLimits {
  std::size_t pending_sessions_per_end = 256;
  std::uint32_t open_requests_per_second = 1000;
  std::size_t control_queue_messages = 64;
  std::size_t control_queue_bytes = 256 * 1024;
  std::chrono::milliseconds control_write_deadline{10'000};
  std::size_t open_response_waits_per_end = 256;
  std::size_t connections_per_end = 16;
  std::uint32_t control_log_lines_per_second = 50;
  // Lines all connections together may cause before their session is set up (who sent them is
  // not known yet, so the budget is shared): a flood of handshakes that fail must not turn into a
  // flood of log lines.
  std::uint32_t handshake_log_lines_per_second = 50;
};

class EndAdmission {
 public:
  using Clock = std::chrono::steady_clock;

  explicit EndAdmission(EndLimits limits = {}) : limits_(limits) {}

  const EndLimits& limits() const { return limits_; }

  // Takes one open request from the end's bucket; false when the end is over its rate.
  bool take_open_request(const std::string& end_uuid, Clock::time_point now = Clock::now());

  // Whether a refusal for this end should be logged now (at most once a second per end); `count`
  // receives the refusals since the last logged one, this one included.
  bool should_log_refusal(const std::string& end_uuid, std::uint64_t& count,
                          Clock::time_point now = Clock::now());

  // The end has left: its bucket goes, so the table stays as large as the set of connected ends.
  void forget(const std::string& end_uuid) {
    std::lock_guard guard(mutex_);
    ends_.erase(end_uuid);
  }

  std::size_t tracked_ends() const {
    std::lock_guard guard(mutex_);
    return ends_.size();
  }

  // One more open response of the end waits for its stream; false (and nothing counted) when
  // `open_response_waits_per_end` already wait. Each true is matched by one end_open_response_wait.
  bool begin_open_response_wait(const std::string& end_uuid);
  void end_open_response_wait(const std::string& end_uuid);
  std::size_t open_response_waits(const std::string& end_uuid) const;

 private:
  struct PerEnd {
    TokenBucket open_requests;
    Clock::time_point last_log{};
    std::uint64_t refused_since_log = 0;
  };

  const EndLimits limits_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, PerEnd> ends_;
  // Kept apart from the buckets: a wait may outlast the end's last connection (forget).
  std::unordered_map<std::string, std::size_t> open_response_waits_;
};

// Holds one open-response wait of an end for as long as it lives.
class OpenResponseWait {
 public:
  OpenResponseWait(std::shared_ptr<EndAdmission> admission, std::string end_uuid)
      : admission_(std::move(admission)), end_uuid_(std::move(end_uuid)) {}
  OpenResponseWait(const OpenResponseWait&) = delete;
  OpenResponseWait& operator=(const OpenResponseWait&) = delete;
  ~OpenResponseWait() {
    if (admission_) admission_->end_open_response_wait(end_uuid_);
  }

 private:
  std::shared_ptr<EndAdmission> admission_;
  std::string end_uuid_;
};

}  // namespace mce::relay
