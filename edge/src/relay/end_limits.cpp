/*
 * Keeps per-end counts under one mutex: open requests against a rate, refusals since the last log
 * line, and open responses being waited for. A successful begin_open_response_wait must be paired
 * with one end_open_response_wait, or the slot stays taken.
 */
#include "relay/end_limits.h"

namespace mce::relay {

bool EndAdmission::take_open_request(const std::string& end_uuid, Clock::time_point now) {
  std::lock_guard guard(mutex_);
  return ends_[end_uuid].open_requests.take(limits_.open_requests_per_second, now);
}

bool EndAdmission::should_log_refusal(const std::string& end_uuid, std::uint64_t& count,
                                      Clock::time_point now) {
  std::lock_guard guard(mutex_);
  PerEnd& e = ends_[end_uuid];
  ++e.refused_since_log;
  // A default last_log means nothing was logged yet, so the first refusal is reported at once.
  // Refusals at 0, 0.3, 0.6 and 1.2 seconds log a count of 1, then 3; count is left untouched when
  // false is returned.
  if (e.last_log != Clock::time_point{} && now - e.last_log < std::chrono::seconds(1)) {
    return false;
  }
  e.last_log = now;
  count = e.refused_since_log;
  e.refused_since_log = 0;
  return true;
}

bool EndAdmission::begin_open_response_wait(const std::string& end_uuid) {
  std::lock_guard guard(mutex_);
  std::size_t& waiting = open_response_waits_[end_uuid];
  if (waiting >= limits_.open_response_waits_per_end) {
    // The lookup above creates a missing entry, so with a limit of 0 it is removed again.
    if (waiting == 0) open_response_waits_.erase(end_uuid);
    return false;
  }
  ++waiting;
  return true;
}

void EndAdmission::end_open_response_wait(const std::string& end_uuid) {
  std::lock_guard guard(mutex_);
  auto it = open_response_waits_.find(end_uuid);
  if (it == open_response_waits_.end()) return;
  if (--it->second == 0) open_response_waits_.erase(it);
}

std::size_t EndAdmission::open_response_waits(const std::string& end_uuid) const {
  std::lock_guard guard(mutex_);
  auto it = open_response_waits_.find(end_uuid);
  return it == open_response_waits_.end() ? 0 : it->second;
}

}  // namespace mce::relay
