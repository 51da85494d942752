#pragma once
// `mossyconduit-edge check-config`: reads mossyconduit-edge.yaml as the daemon and the edge will
// and says what is wrong with it, where, and what each setting will be. The daemon runs it before
// a reload, so a file that would not serve as intended never replaces a running edge.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace mce::config_check {

struct Problem {
  // 1-based; 0 when the problem has no place in the text (the file cannot be read).
  std::size_t line = 0;
  std::size_t column = 0;
  std::string text;
};

struct EffectiveSetting {
  std::string name;  // "Section.Key"
  std::string value;
  // The file does not set it, or sets it to a value the reader does not use.
  bool is_default = false;
};

struct Report {
  std::vector<Problem> problems;
  // Every key of the settings table, in its order.
  std::vector<EffectiveSetting> settings;
};

// The checks and the effective values of a configuration text.
Report check_text(std::string_view text);

// The same for a file; one that cannot be read (missing, too large, not UTF-8) is a problem.
Report check_file(const std::filesystem::path& file);

// What check-config prints: one line per problem ("FILE:LINE:COLUMN: text"), a summary line, and
// the effective settings, defaults marked.
std::string format_report(const Report& report, std::string_view file_name);

}  // namespace mce::config_check
