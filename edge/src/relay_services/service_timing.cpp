/*
 * Builds the set of background-service periods, shortened by a whole divisor when the environment
 * supplies a valid one. A rejected value becomes divisor 1, which leaves the defaults untouched.
 */
#include "relay_services/service_timing.h"

#include <cstdlib>
#include <string_view>

namespace mce::services {

std::optional<unsigned> parse_time_divisor(const char* value) {
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  // Four characters are enough for 1000 and keep n at or below 9999, so it cannot overflow.
  // Leading zeros count towards the length: "0010" gives 10, "00010" is rejected.
  if (text.empty() || text.size() > 4) return std::nullopt;
  unsigned n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n < 1 || n > 1000) return std::nullopt;
  return n;
}

ServiceTiming scaled_timing(unsigned divisor) {
  ServiceTiming t;
  if (divisor <= 1) return t;
  // Converts to milliseconds before the integer division, which truncates: a retry_min of 1000 ms
  // divided by 300 becomes 3 ms.
  auto scale = [divisor](auto d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d) / divisor;
  };
  t.reaper.pass_period = scale(t.reaper.pass_period);
  t.reaper.idle_timeout = scale(t.reaper.idle_timeout);
  t.reaper.close_grace = scale(t.reaper.close_grace);
  t.reaper.recheck_interval = scale(t.reaper.recheck_interval);
  t.refresh.cycle_period = scale(t.refresh.cycle_period);
  t.session_log.retry_min = scale(t.session_log.retry_min);
  t.session_log.retry_max = scale(t.session_log.retry_max);
  return t;
}

ServiceTiming service_timing_from_environment() {
  return scaled_timing(parse_time_divisor(std::getenv(kTestTimeDivisorVariable)).value_or(1));
}

}  // namespace mce::services
