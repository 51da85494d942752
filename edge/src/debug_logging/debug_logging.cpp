/*
 * Reads the log thresholds from YAML and writes finished log lines to standard output.
 * load_logging_levels passes the file's text to parse_logging_levels, which returns a complete new
 * set or nothing; the shared detail::thresholds is assigned only from a complete set. Since
 * enabled() reads that array without a lock, loading must be over before other threads log.
 * log_with_timestamp puts the result of format_timestamp before the message and does not look at
 * the thresholds itself.
 */
#include "debug_logging/debug_logging.h"

#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "common/setting_values.h"
#include "common/utf8.h"
#include "common/yaml_document.h"

namespace mce::log {
namespace {

constexpr std::string_view kSectionKey = "DebugLogging";
// The position of a name is its index into Thresholds, so the order must stay that of the Category
// enum.
constexpr std::array<std::string_view, 3> kCategoryKeys = {"BaseWebTransport", "ChannelSession",
                                                           "PacketHandler"};

using settings::is_plain_null;

}  // namespace

std::optional<Thresholds> parse_logging_levels(std::string_view yaml_text, Thresholds current) {
  auto document = load_single_yaml_document(yaml_text);
  if (!document) return std::nullopt;
  const YAML::Node& root = document.value();
  if (is_plain_null(root)) return current;
  if (!root.IsMap()) return std::nullopt;

  YAML::Node section;
  bool section_seen = false;
  for (const auto& entry : root) {
    if (!entry.first.IsScalar() || entry.first.Scalar() != kSectionKey) continue;
    if (section_seen) return std::nullopt;  // DebugLogging twice
    section_seen = true;
    section = entry.second;
  }
  if (!section_seen || is_plain_null(section)) return current;
  if (!section.IsMap()) return std::nullopt;

  // Values go into a copy, so a bad one further down can still refuse the whole section.
  Thresholds result = current;
  std::set<std::string> seen_keys;
  for (const auto& entry : section) {
    if (!entry.first.IsScalar()) continue;
    const std::string& key = entry.first.Scalar();
    // Applies to keys unknown here too: one that appears twice refuses all levels.
    if (!seen_keys.insert(key).second) return std::nullopt;
    for (std::size_t i = 0; i < kCategoryKeys.size(); ++i) {
      if (key != kCategoryKeys[i]) continue;
      const YAML::Node& value = entry.second;
      // A key without a value keeps its current level.
      if (is_plain_null(value)) break;
      auto number = settings::parse_level(value);
      if (!number) return std::nullopt;
      result[i] = *number;
    }
  }
  return result;
}

void load_logging_levels(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return;
  // One byte more than a configuration may have, so that a larger file is refused unread.
  std::string text(kMaxYamlBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  // A short file sets the fail bit too, so only bad() tells a real read error.
  if (in.bad() || !is_valid_utf8(text)) return;
  if (auto levels = parse_logging_levels(text, detail::thresholds)) detail::thresholds = *levels;
}

std::string format_timestamp(std::chrono::system_clock::time_point when) {
  const auto since_epoch = when.time_since_epoch();
  // Rounding down keeps the milliseconds between 0 and 999 even before 1970: -0.25 s becomes
  // second -1 and 750 ms.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm tm{};
  // Fills the caller's own tm, so threads logging at once do not share a buffer.
  localtime_r(&t, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("{}.{:03}", std::string_view(buf, n), millis);
}

void log_with_timestamp(std::string_view message) {
  const std::string stamp = format_timestamp(std::chrono::system_clock::now());
  std::string line;
  line.reserve(stamp.size() + message.size() + 4);
  line += '[';
  line += stamp;
  line += "] ";
  line += message;
  line += '\n';
  // One write per line; a short write (a full pipe) continues with the rest rather than losing it.
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      // A signal interrupted the call before anything was written, so the same bytes are tried
      // again; other errors drop the rest of the line.
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace mce::log
