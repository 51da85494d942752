/*
 * Reads single YAML scalars as bounded integers or as null, keeping no state between calls.
 * Unusable text gives nullopt, so the caller chooses what follows. Where quoting matters, the
 * node's tag decides: yaml-cpp tags a plain scalar "?" and a quoted one "!".
 */
#include "common/setting_values.h"

#include <string>
#include <string_view>

namespace mce::settings {

std::optional<std::uint64_t> parse_count(const YAML::Node& value, std::uint64_t min,
                                         std::uint64_t max) {
  if (!value || !value.IsScalar()) return std::nullopt;
  const std::string& text = value.Scalar();
  // Twelve digits stay far below 2^64, so the sum below cannot wrap before the range check.
  // Leading zeros count towards the twelve.
  if (text.empty() || text.size() > 12) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n < min || n > max) return std::nullopt;
  return n;
}

std::optional<std::uint64_t> parse_whole(const YAML::Node& value, std::uint64_t min,
                                         std::uint64_t max) {
  if (!value.IsScalar() || (value.Tag() != "?" && value.Tag() != "tag:yaml.org,2002:int")) {
    return std::nullopt;
  }
  std::string_view s = value.Scalar();
  // Nineteen digits are at most 10^19 - 1, which still fits in 64 bits. Underscores use up this
  // length too.
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c == '_') continue;
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n < min || n > max) return std::nullopt;
  return n;
}

bool is_plain_null(const YAML::Node& node) {
  if (node.IsNull()) return true;
  if (!node.IsScalar() || node.Tag() != "?") return false;
  const std::string& s = node.Scalar();
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<std::uint8_t> parse_level(const YAML::Node& value) {
  // Only an unquoted scalar (or one tagged as an integer) is a number; "3" in quotes is text.
  if (!value.IsScalar() || (value.Tag() != "?" && value.Tag() != "tag:yaml.org,2002:int")) {
    return std::nullopt;
  }
  std::string_view s = value.Scalar();
  int base = 10;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // A bare "0x" is too short for a prefix and fails below at the "x".
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    base = s[1] == 'x' ? 16 : 8;
    s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  unsigned level = 0;
  for (char c : s) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // Catches 8 and 9 in octal, as in 0o18.
    if (digit >= base) return std::nullopt;
    level = level * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    // Checked after each digit, so level cannot overflow however long the text is.
    if (level > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(level);
}

}  // namespace mce::settings
