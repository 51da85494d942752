// The fixed waits of the daemon. The shipped values are those below; the test suite shortens
// them through MOSSYCONDUIT_EDGE_DAEMON_TEST_PERIODS so that restarts, the stop timeout and the
// daily rotation can be watched in seconds rather than days.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace mcd {

inline constexpr const char* kTestPeriodsEnv = "MOSSYCONDUIT_EDGE_DAEMON_TEST_PERIODS";

struct Periods {
  // Pause between two passes of the monitor loop.
  std::chrono::milliseconds monitor_interval{std::chrono::seconds(2)};
  // Restart delay for restart count k is restart_unit * 2^min(k, 4): 1, 2, 4, 8, 16 s.
  std::chrono::milliseconds restart_unit{std::chrono::seconds(1)};
  // A restart that lies further back than this resets the restart count.
  std::chrono::milliseconds stability_period{std::chrono::seconds(300)};
  // Between SIGTERM and SIGKILL when stopping a child.
  std::chrono::milliseconds stop_timeout{std::chrono::seconds(10)};
  // Sleep before each log rotation pass, the first one included.
  std::chrono::milliseconds rotation_interval{std::chrono::hours(24)};

  bool operator==(const Periods&) const = default;
};

// Parses "key=milliseconds" pairs separated by commas; keys are monitor, restart_unit,
// stability, stop_timeout and rotation. Keys not given keep their shipped value. Returns
// nothing when the text is malformed (unknown key, value not a non-negative integer).
std::optional<Periods> parse_periods(std::string_view text);

// The delay before the restart that follows `restart_count` earlier restarts.
std::chrono::milliseconds restart_delay(const Periods& periods, unsigned restart_count);

// Whole seconds of the nominal delay, as the log names it ("1s" ... "16s").
unsigned restart_delay_seconds(unsigned restart_count);

}  // namespace mcd
