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
// EndAdmission runs on the network loop only (not thread-safe).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace mce::relay {

struct EndLimits {
  std::size_t pending_sessions_per_end = 256;
  std::uint32_t open_requests_per_second = 1000;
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
  void forget(const std::string& end_uuid) { ends_.erase(end_uuid); }

  std::size_t tracked_ends() const { return ends_.size(); }

 private:
  struct PerEnd {
    double tokens = 0;
    Clock::time_point refilled{};
    bool started = false;
    Clock::time_point last_log{};
    std::uint64_t refused_since_log = 0;
  };

  EndLimits limits_;
  std::unordered_map<std::string, PerEnd> ends_;
};

}  // namespace mce::relay
