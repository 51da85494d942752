#pragma once

#include <string>
#include <string_view>

#include "expected.h"

namespace mcu {

// The service manager's unit for the daemon, passed to systemctl without a suffix.
inline constexpr std::string_view kServiceName = "mossyconduit-edge";

struct DaemonStatus {
  std::string state;    // "running", "stopped" or "unknown"
  std::string details;  // shown under the state when not empty
};

// Maps the trimmed output of `systemctl is-active` to a state.
std::string map_active_state(std::string_view is_active_output);

// Never fails: what cannot be found out is reported as "unknown" with the reason in details.
DaemonStatus get_daemon_status_linux();

// The success text, or the error text to show after "Error: ".
Expected<std::string> start_daemon_linux();
Expected<std::string> stop_daemon_linux();

}  // namespace mcu
