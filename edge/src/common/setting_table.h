#pragma once
// Every section and key of mossyconduit-edge.yaml that a program of the product reads, in one
// table: the edge's readers take their ranges from it, `check-config` walks it to name unknown
// keys and to print each setting, and docs/configuration.md is checked against it. A key a reader
// learns goes here first; the tests that hold the readers to the table then tell what else to do.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace mce::settings {

// How a value is written. The readers differ (they grew apart); each kind is one reader's syntax,
// parsed by the functions in setting_values.h that the reader itself calls.
enum class Kind {
  Text,           // any scalar (a path)
  Unsigned64,     // daemon: decimal, 0x, 0o or 0b, optional sign ("-0" only)
  Count,          // plain decimal digits, quoted or not
  Whole,          // unquoted decimal digits, "_" allowed between them
  Level,          // unquoted 0 to 255: decimal with optional "+", 0x, 0o; null keeps the default
  Megabytes,      // decimal digits
  AbsolutePath,   // a path starting with "/"
  ListenAddress,  // HOST:PORT with a numeric host, IPv6 in brackets
  Word,           // one of `words`, quoted or not
};

// Which program reads the section.
enum class Reader { Daemon, Edge };

struct KeyInfo {
  std::string_view section;
  std::string_view key;
  Kind kind;
  // For the numeric kinds: the accepted range.
  std::uint64_t min = 0;
  std::uint64_t max = 0;
  // As documentation shows it: "64", "none (off)", "required".
  std::string_view default_text;
  std::string_view type_text;
  std::string_view meaning;
  // For Kind::Word: the words the reader takes.
  std::span<const std::string_view> words = {};
  // What a value that cannot be used costs, when that is this key alone rather than what the
  // section says.
  std::string_view on_bad_value = {};
};

struct SectionInfo {
  std::string_view name;
  Reader reader;
  // What a value that cannot be used costs, in the words the operator needs.
  std::string_view on_bad_value;
  // Whether the reader refuses a key it does not know (the others skip it).
  bool refuses_unknown_keys = false;
  // Whether the reader takes an empty value (`Key:` or `~`) as the key left out.
  bool empty_is_unset = false;
};

std::span<const SectionInfo> sections();
std::span<const KeyInfo> keys();

const SectionInfo* find_section(std::string_view section);
const KeyInfo* find_key(std::string_view section, std::string_view key);

// The key's row; the key must be in the table (a reader asking for a key that is not is a
// programming error, caught by the readers' tests).
const KeyInfo& key_info(std::string_view section, std::string_view key);

// The candidate closest to `word` by edit distance (case counts half), when it is close enough to
// be a likely misspelling: at most a third of the longer name's letters differ.
std::optional<std::string_view> nearest(std::string_view word,
                                        std::span<const std::string_view> candidates);

}  // namespace mce::settings
