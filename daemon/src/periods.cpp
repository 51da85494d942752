/*
 * Reads overrides of the daemon's waits from a text and computes the restart delay, which doubles
 * up to a cap.
 */
#include "periods.h"

#include <algorithm>
#include <charconv>
#include <string>

namespace mcd {

std::optional<Periods> parse_periods(std::string_view text) {
  Periods periods;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    // Without a further comma the rest becomes empty, which ends the loop. Empty items are
    // skipped, so "monitor=5,," is accepted, and a repeated key keeps its last value.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = item.substr(0, eq);
    const std::string_view value = item.substr(eq + 1);
    unsigned long long ms = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    // from_chars stops at the first character that is no digit: "20ms" yields 20 but leaves end
    // before "ms", so it is refused.
    if (value.empty() || ec != std::errc{} || end != value.data() + value.size()) {
      return std::nullopt;
    }
    const std::chrono::milliseconds d(static_cast<std::chrono::milliseconds::rep>(ms));
    if (key == "monitor") {
      periods.monitor_interval = d;
    } else if (key == "restart_unit") {
      periods.restart_unit = d;
    } else if (key == "stability") {
      periods.stability_period = d;
    } else if (key == "stop_timeout") {
      periods.stop_timeout = d;
    } else if (key == "rotation") {
      periods.rotation_interval = d;
    } else {
      return std::nullopt;
    }
  }
  return periods;
}

unsigned restart_delay_seconds(unsigned restart_count) {
  // Counts 0 to 4 give 1, 2, 4, 8 and 16, and 9 still gives 16. Without the cap, a count of 32
  // would shift past the width of the type, which is undefined.
  return 1u << std::min(restart_count, 4u);
}

std::chrono::milliseconds restart_delay(const Periods& periods, unsigned restart_count) {
  return periods.restart_unit * restart_delay_seconds(restart_count);
}

}  // namespace mcd
