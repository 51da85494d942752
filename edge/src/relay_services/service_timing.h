#pragma once
// The periods of the edge's background services: the session reaper and the periodic refresh.
//
// The shipped values are fixed. Only for tests, the environment variable MCE_TEST_TIME_DIVISOR
// (read once at start) divides every period by a whole number from 1 to 1000, so that a system
// test can watch an idle session being reaped or a renewal being applied in seconds instead of
// minutes. Operators never set it; an absent, empty or invalid value means the shipped periods.

#include <chrono>
#include <optional>

#include "auth_manager/periodic_refresh.h"
#include "relay_services/session_log_delivery.h"
#include "relay_services/session_reaper.h"

namespace mce::services {

inline constexpr const char* kTestTimeDivisorVariable = "MCE_TEST_TIME_DIVISOR";

struct ServiceTiming {
  ReaperTiming reaper;
  auth::RefreshTiming refresh;
  SessionLogDelivery::Options session_log;
};

// The divisor in `value` (1 to 1000), or none for an absent or invalid value.
std::optional<unsigned> parse_time_divisor(const char* value);

// The shipped periods divided by `divisor`.
ServiceTiming scaled_timing(unsigned divisor);

// The periods for this process: the shipped ones unless MCE_TEST_TIME_DIVISOR holds a valid
// divisor.
ServiceTiming service_timing_from_environment();

}  // namespace mce::services
