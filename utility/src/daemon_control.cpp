/*
 * Drives the daemon's systemd unit by running systemctl and turning its output and exit into text
 * for the operator. Start and stop share run_verb, which yields a success sentence or the error
 * text. The status path runs systemctl twice, first for the one-word state and then for the
 * readable details, and reports a failure to run it inside the returned status.
 */
#include "daemon_control.h"

#include <fmt/format.h>

#include "process.h"
#include "text.h"

namespace mcu {
namespace {

constexpr const char* kSystemctl = "systemctl";

Expected<std::string> run_verb(const char* verb, std::string success_text) {
  auto run = run_captured(kSystemctl, {verb, std::string(kServiceName)});
  if (!run) {
    return Expected<std::string>::failure(fmt::format("Failed to run systemctl: {}", run.error()));
  }
  const CapturedRun& r = run.value();
  // systemctl's own standard output is dropped here; the caller sees only success_text.
  if (r.end.success()) return success_text;
  std::string text = decode_utf8_lossy(r.err);
  // systemctl explains itself on standard error; should it fail silently, say at least how it
  // ended rather than print an empty "Error: ".
  if (text.empty()) {
    text = r.end.exited ? fmt::format("systemctl {} {} exited with status {}", verb, kServiceName,
                                      r.end.code)
                        : fmt::format("systemctl {} {} was killed by signal {}", verb, kServiceName,
                                      r.end.code);
  }
  return Expected<std::string>::failure(std::move(text));
}

}  // namespace

std::string map_active_state(std::string_view is_active_output) {
  // Exact matches, so the caller must trim first. Other words, such as "activating", give
  // "unknown".
  if (is_active_output == "active") return "running";
  if (is_active_output == "inactive" || is_active_output == "failed") return "stopped";
  return "unknown";
}

DaemonStatus get_daemon_status_linux() {
  auto active = run_captured(kSystemctl, {"is-active", std::string(kServiceName)});
  if (!active) {
    return DaemonStatus{"unknown", fmt::format("Failed to run systemctl: {}", active.error())};
  }
  // The exit status is not checked: is-active also exits non-zero for a unit that is merely
  // stopped, and the printed word already tells the states apart.
  const std::string active_text = trim(decode_utf8_lossy(active.value().out));
  DaemonStatus status{map_active_state(active_text), {}};

  auto details = run_captured(kSystemctl, {"status", std::string(kServiceName), "--no-pager"});
  // If this second run cannot start, the word from the first still serves as details.
  status.details = details ? decode_utf8_lossy(details.value().out) : active_text;
  return status;
}

Expected<std::string> start_daemon_linux() {
  return run_verb("start", "Service started successfully");
}

Expected<std::string> stop_daemon_linux() {
  return run_verb("stop", "Service stopped successfully");
}

}  // namespace mcu
