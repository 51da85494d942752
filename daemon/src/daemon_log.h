// The daemon's own log, logs/daemon.log: one line per record,
//   2025-03-01T08:15:42.123456Z  INFO mossyconduit_edge_daemon_linux::supervisor: message
// (UTC, six fraction digits, level right-aligned in five, target, message). Records below the
// filter are dropped; the filter is `info` unless MOSSYCONDUIT_EDGE_DAEMON_LOG says otherwise.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mcd {

inline constexpr const char* kLogFilterEnv = "MOSSYCONDUIT_EDGE_DAEMON_LOG";

inline constexpr const char* kTargetMain = "mossyconduit_edge_daemon_linux";
inline constexpr const char* kTargetSupervisor = "mossyconduit_edge_daemon_linux::supervisor";
inline constexpr const char* kTargetSignal = "mossyconduit_edge_daemon_linux::signal";

// A filter directive list: "warn", or "mossyconduit_edge_daemon_linux::supervisor=error", or both
// comma-separated. A directive for a module path also covers the modules below it; the longest
// matching path wins; targets no path matches use the bare level, or `info` when none is given.
struct LogFilter {
  spdlog::level::level_enum fallback = spdlog::level::info;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> modules;

  spdlog::level::level_enum level_for(std::string_view target) const;
};

// Nothing when the text is empty or not a valid directive list.
std::optional<LogFilter> parse_log_filter(std::string_view text);

// Makes every record of the three daemon loggers one append to `fd` (which the caller keeps
// open for the life of the process), filtered by `filter`.
void install_daemon_log(int fd, const LogFilter& filter);

// The same, with each record appended to `log`, which keeps the file under its size bound.
class LiveLog;
void install_daemon_log(std::shared_ptr<LiveLog> log, const LogFilter& filter);

// The loggers of the three targets. Before install_daemon_log they drop everything.
spdlog::logger& main_log();
spdlog::logger& supervisor_log();
spdlog::logger& signal_log();

}  // namespace mcd
