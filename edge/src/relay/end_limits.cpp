#include "relay/end_limits.h"

#include <algorithm>

namespace mce::relay {

bool EndAdmission::take_open_request(const std::string& end_uuid, Clock::time_point now) {
  PerEnd& e = ends_[end_uuid];
  const double capacity = static_cast<double>(limits_.open_requests_per_second);
  if (!e.started) {
    e.started = true;
    e.tokens = capacity;
    e.refilled = now;
  } else if (now > e.refilled) {
    const double elapsed = std::chrono::duration<double>(now - e.refilled).count();
    e.tokens = std::min(capacity, e.tokens + elapsed * capacity);
    e.refilled = now;
  }
  if (e.tokens < 1.0) return false;
  e.tokens -= 1.0;
  return true;
}

bool EndAdmission::should_log_refusal(const std::string& end_uuid, std::uint64_t& count,
                                      Clock::time_point now) {
  PerEnd& e = ends_[end_uuid];
  ++e.refused_since_log;
  if (e.last_log != Clock::time_point{} && now - e.last_log < std::chrono::seconds(1)) {
    return false;
  }
  e.last_log = now;
  count = e.refused_since_log;
  e.refused_since_log = 0;
  return true;
}

}  // namespace mce::relay
