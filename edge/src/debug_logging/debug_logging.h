#pragma once
// The edge's diagnostic log: three categories, each with its own threshold read once at start from
// the DebugLogging section of mossyconduit-edge.yaml, and one timestamped line per message on
// standard output.
//
// Call sites use the MCE_LOG_* macros. The threshold is checked before anything is formatted, so a
// suppressed message (DEBUG lines sit on hot paths) costs one comparison.
//
//   MCE_LOG_INFO(mce::log::Category::BaseWebtransport,
//                "[BASE WEBTRANSPORT] [{}] Listening on port {}", port);
//
// The template carries its category prefix and "[{}]"; the macro supplies the level name as the
// first format argument.

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mce::log {

enum class Category { BaseWebtransport, ChannelSession, PacketHandler };
enum class Level : std::uint8_t { Debug = 1, Info = 2, Warn = 3, Error = 4 };

inline constexpr std::uint8_t kDefaultThreshold = 2;

// Thresholds indexed by Category, in the order of the enum.
using Thresholds = std::array<std::uint8_t, 3>;

namespace detail {
// Written only before any task or thread exists (load_logging_levels at start, or tests), read
// everywhere afterwards without a lock.
inline Thresholds thresholds = {kDefaultThreshold, kDefaultThreshold, kDefaultThreshold};
}  // namespace detail

// A message of `level` in `category` is written when the category's threshold is at most the
// level's number (0 and 1 write everything, 5 and above silence the category).
inline bool enabled(Category category, Level level) {
  return static_cast<std::uint8_t>(level) >= detail::thresholds[static_cast<std::size_t>(category)];
}

inline std::uint8_t threshold(Category category) {
  return detail::thresholds[static_cast<std::size_t>(category)];
}

// For start-up and tests only: not safe once other threads log.
inline void set_threshold(Category category, std::uint8_t value) {
  detail::thresholds[static_cast<std::size_t>(category)] = value;
}

constexpr std::string_view level_name(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "";
}

// Applies the DebugLogging section of a YAML text to `current`. Returns nullopt when the text is
// not acceptable as a whole (not YAML, a wrong type, a number outside 0-255, a duplicate key inside
// DebugLogging): then every threshold keeps its value, also those whose own value was valid.
std::optional<Thresholds> parse_logging_levels(std::string_view yaml_text, Thresholds current);

// Reads the thresholds from `file` (relative to the working directory). A missing, unreadable or
// invalid file leaves the defaults; nothing is ever reported. Call once, before any thread logs.
void load_logging_levels(const std::filesystem::path& file = "mossyconduit-edge.yaml");

// Writes "[<local time %Y-%m-%d %H:%M:%S.mmm>] <message>\n" to standard output with one write, so
// lines from concurrent threads never interleave. The caller has checked the threshold.
void log_with_timestamp(std::string_view message);

// The timestamp as written by log_with_timestamp, for the given wall-clock time.
std::string format_timestamp(std::chrono::system_clock::time_point when);

}  // namespace mce::log

#define MCE_LOG_AT(category, level, tmpl, ...)                                            \
  do {                                                                                    \
    if (::mce::log::enabled((category), (level))) {                                       \
      ::mce::log::log_with_timestamp(                                                     \
          ::fmt::format(tmpl, ::mce::log::level_name(level) __VA_OPT__(, ) __VA_ARGS__)); \
    }                                                                                     \
  } while (false)

#define MCE_LOG_DEBUG(category, tmpl, ...) \
  MCE_LOG_AT(category, ::mce::log::Level::Debug, tmpl __VA_OPT__(, ) __VA_ARGS__)
#define MCE_LOG_INFO(category, tmpl, ...) \
  MCE_LOG_AT(category, ::mce::log::Level::Info, tmpl __VA_OPT__(, ) __VA_ARGS__)
#define MCE_LOG_WARN(category, tmpl, ...) \
  MCE_LOG_AT(category, ::mce::log::Level::Warn, tmpl __VA_OPT__(, ) __VA_ARGS__)
#define MCE_LOG_ERROR(category, tmpl, ...) \
  MCE_LOG_AT(category, ::mce::log::Level::Error, tmpl __VA_OPT__(, ) __VA_ARGS__)
