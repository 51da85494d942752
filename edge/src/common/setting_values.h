#pragma once
// How the edge's readers read one value of mossyconduit-edge.yaml, each syntax in one place, so
// that `check-config` judges a value exactly as the reader that uses it will.

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <optional>

namespace mce::settings {

// Plain decimal digits (quoted or not), at most 12 of them, in [min, max].
std::optional<std::uint64_t> parse_count(const YAML::Node& value, std::uint64_t min,
                                         std::uint64_t max);

// An unquoted (or integer-tagged) decimal number in [min, max]; "_" may group the digits, so that
// 100_000 reads as it looks.
std::optional<std::uint64_t> parse_whole(const YAML::Node& value, std::uint64_t min,
                                         std::uint64_t max);

// A scalar written as YAML null: empty, "~" or null in its three spellings, unquoted.
bool is_plain_null(const YAML::Node& node);

// An unquoted (or integer-tagged) scalar read as an unsigned 8-bit integer in the YAML 1.2 core
// forms: decimal with an optional "+", 0x hexadecimal, 0o octal. Anything else (a negative number,
// a float, a word, a number above 255, text in quotes) is not a level.
std::optional<std::uint8_t> parse_level(const YAML::Node& value);

}  // namespace mce::settings
