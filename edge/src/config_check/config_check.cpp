/*
 * Checks a configuration text against the settings table and works out the value each setting will
 * have. check_file reads the bytes and hands them to check_text, which loads the document, walks
 * its tree for problems and then runs the settings parsers over the same text for the effective
 * values. The two halves meet through "Section.Key" names: the walk records which keys are present
 * and which sections are in trouble, and check_text uses both to mark defaults. format_report
 * turns the finished Report into printed lines. No state outlives a call.
 */
#include "config_check/config_check.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <charconv>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <string>

#include "common/network_loops.h"
#include "common/setting_table.h"
#include "common/setting_values.h"
#include "common/utf8.h"
#include "common/yaml_document.h"
#include "debug_logging/debug_logging.h"
#include "monitoring/monitoring_config.h"
#include "relay_services/edge_settings.h"
#include "webtransport/admission.h"
#include "webtransport_config/connection_limits.h"

namespace mce::config_check {
namespace {

using settings::KeyInfo;
using settings::Kind;

Problem at(const YAML::Mark& mark, std::string text) {
  if (mark.is_null()) return Problem{0, 0, std::move(text)};
  return Problem{static_cast<std::size_t>(mark.line) + 1, static_cast<std::size_t>(mark.column) + 1,
                 std::move(text)};
}

// Words for the "found ..." end of a message. Quotes are pointed out because some kinds take a
// plain 5 and refuse "5", and the message would otherwise look wrong to the operator.
std::string describe(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
      return "nothing";
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Scalar:
      // yaml-cpp gives a plain scalar the tag "?", which is what tells 5 from "5" here; Scalar()
      // returns the same text for both.
      return node.Tag() == "?" ? fmt::format("{}", node.Scalar())
                               : fmt::format("\"{}\" (quoted)", node.Scalar());
    default:
      return "nothing";
  }
}

// The daemon's syntax for an unsigned 64-bit count (its reader is the daemon's own code): decimal,
// 0x, 0o or 0b, unquoted, a sign allowed and "-0" the only negative taken.
std::optional<std::uint64_t> daemon_unsigned64(const YAML::Node& node) {
  // The tag test refuses quoted scalars, and scalars with an explicit tag as well.
  if (!node.IsScalar() || node.Tag() != "?") return std::nullopt;
  std::string_view digits = node.Scalar();
  bool negative = false;
  // The sign is taken off before the base prefix, so "-0x0" is read as hexadecimal zero and
  // accepted.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  // At least one digit must follow the prefix: "0x" alone stays in base 10 and fails at the 'x'. A
  // leading zero by itself does not mean octal, so "010" is ten.
  if (digits.size() > 2 && digits[0] == '0' &&
      (digits[1] == 'x' || digits[1] == 'o' || digits[1] == 'b')) {
    base = digits[1] == 'x' ? 16 : digits[1] == 'o' ? 8 : 2;
    digits.remove_prefix(2);
  }
  // An empty scalar or a lone sign would otherwise skip the loop and come out as 0.
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    const int lower = std::tolower(static_cast<unsigned char>(c));
    // 99 is above every base used here, so the one comparison below refuses both a character that
    // is no digit and a digit too large for the base, such as the 8 in 0o8.
    const int d = std::isdigit(lower) ? lower - '0' : std::isxdigit(lower) ? lower - 'a' + 10 : 99;
    if (d >= base) return std::nullopt;
    const auto ud = static_cast<std::uint64_t>(d);
    // Tested before the multiplication, since unsigned arithmetic would wrap silently. In decimal,
    // 1844674407370955161 may still be followed by a 5, which gives the largest 64-bit value, but
    // not by a 6.
    if (value > (std::numeric_limits<std::uint64_t>::max() - ud) / static_cast<unsigned>(base)) {
      return std::nullopt;
    }
    value = value * static_cast<unsigned>(base) + ud;
  }
  if (negative && value != 0) return std::nullopt;
  return value;
}

std::string range_text(const KeyInfo& info) {
  return fmt::format("from {} to {}", info.min, info.max);
}

// Why the reader will not use `value` for `info`, or nothing when it will.
std::optional<std::string> value_problem(const KeyInfo& info, const YAML::Node& value) {
  const std::string name = fmt::format("`{}.{}`", info.section, info.key);
  // Each case returns nothing as soon as the value passes and otherwise falls to its message.
  // Unsigned64 and Level accept a plain null themselves; in a section with empty_is_unset,
  // walk_section skips nulls before calling this. A new kind needs a case here, or its values pass
  // unchecked.
  switch (info.kind) {
    case Kind::Text:
      // A number or a quoted text passes too, as both are scalars; an empty one does not.
      if (value.IsScalar() && !value.Scalar().empty()) return std::nullopt;
      return fmt::format("{} must be a text, found {}", name, describe(value));
    case Kind::Unsigned64: {
      // A key with nothing after its colon leaves the default in place, and effective_values shows
      // default_text for it.
      if (settings::is_plain_null(value)) return std::nullopt;
      const auto n = daemon_unsigned64(value);
      if (n && *n >= info.min && *n <= info.max) return std::nullopt;
      return fmt::format("{} must be a whole number {}, unquoted; found {}", name, range_text(info),
                         describe(value));
    }
    case Kind::Word:
      if (value.IsScalar()) {
        // The comparison is exact, so upper and lower case matter; quotes do not, as the tag is
        // not looked at.
        for (std::string_view word : info.words) {
          if (value.Scalar() == word) return std::nullopt;
        }
      }
      return fmt::format("{} must be one of {}, found {}", name, fmt::join(info.words, ", "),
                         describe(value));
    case Kind::Count:
      if (settings::parse_count(value, info.min, info.max)) return std::nullopt;
      return fmt::format("{} must be a whole number {}, found {}", name, range_text(info),
                         describe(value));
    case Kind::Whole:
      if (settings::parse_whole(value, info.min, info.max)) return std::nullopt;
      return fmt::format("{} must be a whole number {}, unquoted; found {}", name, range_text(info),
                         describe(value));
    case Kind::Level:
      if (settings::is_plain_null(value) || settings::parse_level(value)) return std::nullopt;
      return fmt::format("{} must be a whole number {}, unquoted; found {}", name, range_text(info),
                         describe(value));
    case Kind::Megabytes: {
      if (value.IsScalar()) {
        const std::string& text = value.Scalar();
        std::uint64_t n = 0;
        // from_chars reports an overflow through ec but stops quietly at the first character that
        // is no digit. The test on ptr is what refuses "100MB", where it stops at the 'M'. An
        // unsigned target takes no sign, and quotes make no difference here.
        const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (ec == std::errc() && ptr == text.data() + text.size() && n >= info.min &&
            n <= info.max) {
          return std::nullopt;
        }
      }
      return fmt::format("{} must be a whole number {}, found {}", name, range_text(info),
                         describe(value));
    }
    case Kind::AbsolutePath:
      if (!value.IsScalar())
        return fmt::format("{} must be a path, found {}", name, describe(value));
      // An empty path passes, while a relative one such as "traces/qlog" is refused.
      if (value.Scalar().empty() || value.Scalar().front() == '/') return std::nullopt;
      return fmt::format("{} must be an absolute path, found {}", name, describe(value));
    case Kind::ListenAddress: {
      if (!value.IsScalar()) {
        return fmt::format("{} must be HOST:PORT, found {}", name, describe(value));
      }
      // An empty address passes and must return before the parser is asked.
      if (value.Scalar().empty()) return std::nullopt;
      auto address = monitoring::parse_listen_address(value.Scalar());
      if (address) return std::nullopt;
      // The parser's own reason is passed on, so the operator reads why this HOST:PORT was
      // refused.
      return fmt::format("{} \"{}\": {}", name, value.Scalar(), address.message());
    }
  }
  return std::nullopt;
}

// The candidates come from the settings table, so a section added there is suggested without a
// change here.
std::optional<std::string_view> nearest_section(std::string_view word) {
  std::vector<std::string_view> names;
  for (const auto& s : settings::sections()) names.push_back(s.name);
  return settings::nearest(word, names);
}

// Limited to keys of the same section; walk_section turns to section_holding when this finds
// nothing close.
std::optional<std::string_view> nearest_key(std::string_view section, std::string_view word) {
  std::vector<std::string_view> names;
  for (const auto& k : settings::keys()) {
    if (k.section == section) names.push_back(k.key);
  }
  return settings::nearest(word, names);
}

// Another section that has a key of this name, for a key put under the wrong heading.
std::optional<std::string_view> section_holding(std::string_view key) {
  // The match is exact, and the first section in table order wins when several have a key of this
  // name.
  for (const auto& k : settings::keys()) {
    if (k.key == key) return k.section;
  }
  return std::nullopt;
}

// What one pass over the tree gathers. The problems go into the report; the two sets stay behind
// for check_text to decide which settings are marked as defaults.
struct Walk {
  std::vector<Problem> problems;
  // "Section.Key" of every key the file sets, and the sections with a problem in them.
  std::set<std::string> present;
  // An unknown key that is merely ignored, or a bad value whose key has its own on_bad_value, does
  // not put its section here.
  std::set<std::string> troubled_sections;
};

// Checks the keys of one known section in file order and adds what it finds to `walk`. Later keys
// are still checked after a bad one, so one run shows all the problems of the section.
void walk_section(const settings::SectionInfo& section, const YAML::Node& body, Walk& walk) {
  const std::string name(section.name);
  // For problems that cost the section: the text gets the section's on_bad_value as its
  // consequence, and the section is marked as troubled. Problems that cost less are pushed onto
  // walk.problems directly and leave the section unmarked.
  const auto problem = [&](const YAML::Mark& mark, std::string text) {
    walk.problems.push_back(at(mark, fmt::format("{} ({})", text, section.on_bad_value)));
    walk.troubled_sections.insert(name);
  };
  // A heading with nothing under it is no problem; no key of it enters `present`, so its settings
  // are marked as defaults.
  if (settings::is_plain_null(body)) return;
  if (!body.IsMap()) {
    problem(body.Mark(), fmt::format("`{}` must be a mapping, found {}", name, describe(body)));
    return;
  }
  std::set<std::string> seen;
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (!it->first.IsScalar()) {
      problem(it->first.Mark(), fmt::format("a key in `{}` is not a name", name));
      continue;
    }
    const std::string key = it->first.Scalar();
    // The value of a repeated key is not examined. The first one counts, as it does in member().
    if (!seen.insert(key).second) {
      problem(it->first.Mark(), fmt::format("`{}` appears twice in `{}`", key, name));
      continue;
    }
    const KeyInfo* info = settings::find_key(name, key);
    if (info == nullptr) {
      std::string text = fmt::format("unknown key `{}` in `{}`", key, name);
      // A likely misspelling within this section is offered first; the exact name in another
      // section is tried after that.
      if (auto near = nearest_key(name, key)) {
        text += fmt::format("; did you mean `{}`?", *near);
      } else if (auto other = section_holding(key)) {
        text += fmt::format("; it belongs in `{}`", *other);
      }
      // Most readers skip a key they do not know; it costs nothing but the setting meant.
      if (section.refuses_unknown_keys) {
        problem(it->first.Mark(), text);
      } else {
        walk.problems.push_back(at(it->first.Mark(), text + " (it is ignored)"));
      }
      continue;
    }
    // Recorded before the value is checked, so a key with a bad value still counts as set by the
    // file.
    walk.present.insert(name + "." + key);
    if (section.empty_is_unset && it->second.IsNull()) continue;
    if (auto why = value_problem(*info, it->second)) {
      if (info->on_bad_value.empty()) {
        problem(it->second.Mark(), *why);
      } else {
        // The key's own cost: the rest of the section is read as written.
        walk.problems.push_back(
            at(it->second.Mark(), fmt::format("{} ({})", *why, info->on_bad_value)));
      }
    }
  }
  // Asks `seen` rather than the value, so a HomeDirectory with a bad value is reported once above
  // and not as missing too.
  if (name == "Directory" && !seen.contains("HomeDirectory")) {
    problem(body.Mark(), "missing key `HomeDirectory` in `Directory`");
  }
}

// Walks the top-level sections and hands each known one to walk_section. The early returns for an
// empty document and for a root that is no mapping leave `present` empty, so check_text marks
// every setting as a default.
Walk walk_document(const YAML::Node& root) {
  Walk walk;
  // The place is written as 1:1 instead of being taken from the node, because the text may hold no
  // document at all.
  if (settings::is_plain_null(root)) {
    walk.problems.push_back(
        Problem{1, 1, "missing section `Directory` (the daemon does not start)"});
    return walk;
  }
  if (!root.IsMap()) {
    walk.problems.push_back(
        at(root.Mark(),
           fmt::format("the file must be a mapping of sections, found {}", describe(root))));
    return walk;
  }
  std::set<std::string> seen;
  for (auto it = root.begin(); it != root.end(); ++it) {
    if (!it->first.IsScalar()) {
      walk.problems.push_back(at(it->first.Mark(), "a section name is not a name"));
      continue;
    }
    const std::string name = it->first.Scalar();
    // The second body is not walked. Marking the section as troubled matters because the keys of
    // the first body may already be in `present`, although a reader may refuse the section as a
    // whole.
    if (!seen.insert(name).second) {
      walk.problems.push_back(
          at(it->first.Mark(), fmt::format("section `{}` appears twice", name)));
      walk.troubled_sections.insert(name);
      continue;
    }
    const settings::SectionInfo* section = settings::find_section(name);
    if (section == nullptr) {
      std::string text = fmt::format("unknown section `{}`", name);
      // When no section name is close, the word may be a key written at the top level without its
      // heading, and the message then names the section it belongs to.
      if (auto near = nearest_section(name)) {
        text += fmt::format("; did you mean `{}`?", *near);
      } else if (auto other = section_holding(name)) {
        text += fmt::format("; it is a key of `{}`", *other);
      }
      walk.problems.push_back(at(it->first.Mark(), text));
      continue;
    }
    walk_section(*section, it->second, walk);
  }
  if (!seen.contains("Directory")) {
    walk.problems.push_back(
        at(root.Mark(), "missing section `Directory` (the daemon does not start)"));
  }
  return walk;
}

// The value of `key` in the mapping `map` (the first, as the daemon takes it), or an undefined
// node; unlike operator[] it never throws on a missing key.
YAML::Node member(const YAML::Node& map, const char* key) {
  // Accepts an undefined or null `map`, so that calls can be nested, as for
  // Directory.HomeDirectory below, without a test in between.
  if (!map.IsDefined() || !map.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (it->first.IsScalar() && it->first.Scalar() == key) return it->second;
  }
  return YAML::Node(YAML::NodeType::Undefined);
}

// Rounds down: 1536 bytes give "1".
std::string kib(std::size_t bytes) {
  return std::to_string(bytes / 1024);
}

// What the programs will use, as their own readers give it, by "Section.Key".
std::map<std::string, std::string> effective_values(std::string_view text, const YAML::Node& root) {
  // Every key in the settings table needs an entry here, whatever the file holds: check_text looks
  // the names up with at(), which throws for a missing one. With an empty text and a null root the
  // same code yields the defaults.
  std::map<std::string, std::string> out;

  // The daemon's keys (the daemon's reader is its own program's code). A value outside its range
  // stops the daemon at start; the check shows the default beside the problem.
  const YAML::Node home = member(member(root, "Directory"), "HomeDirectory");
  out["Directory.HomeDirectory"] =
      home.IsDefined() && home.IsScalar()
          ? home.Scalar()
          : std::string(settings::key_info("Directory", "HomeDirectory").default_text);
  const YAML::Node rotation = member(root, "LogRotation");
  // The default goes in first and is replaced only by a value that parses and is in range. Numbers
  // are shown in decimal, so 0x10 appears as 16 if the range allows it.
  for (const char* key : {"Generations", "MaxFileMiB"}) {
    const KeyInfo& info = settings::key_info("LogRotation", key);
    out[fmt::format("LogRotation.{}", key)] = std::string(info.default_text);
    const YAML::Node value = member(rotation, key);
    if (!value.IsDefined()) continue;
    if (auto n = daemon_unsigned64(value); n && *n >= info.min && *n <= info.max) {
      out[fmt::format("LogRotation.{}", key)] = std::to_string(*n);
    }
  }

  const log::Thresholds defaults = {log::kDefaultThreshold, log::kDefaultThreshold,
                                    log::kDefaultThreshold};
  // The parser takes the three levels together or not at all. With BaseWebTransport 1 and
  // PacketHandler 300, all three are shown as the default, 2.
  const log::Thresholds levels = log::parse_logging_levels(text, defaults).value_or(defaults);
  out["DebugLogging.BaseWebTransport"] = std::to_string(levels[0]);
  out["DebugLogging.ChannelSession"] = std::to_string(levels[1]);
  out["DebugLogging.PacketHandler"] = std::to_string(levels[2]);

  // An error discards the limits as a whole, including those that were valid on their own. The
  // fallback gets max_ends from default_max_ends(), the same value the parser is given to start
  // from.
  auto admission = webtransport_config::parse_admission_limits(
      text, {.max_ends = webtransport::default_max_ends()});
  const webtransport::AdmissionLimits limits =
      admission.error ? webtransport::AdmissionLimits{.max_ends = webtransport::default_max_ends()}
                      : admission.limits;
  out["ConnectionLimits.MaxEnds"] = std::to_string(limits.max_ends);
  out["ConnectionLimits.MaxPendingSessions"] = std::to_string(limits.max_pending_sessions);
  out["ConnectionLimits.RetryAboveNewPerSecond"] = std::to_string(limits.retry_above_per_second);
  out["ConnectionLimits.RetryAboveNewPerSecondPerSource"] =
      std::to_string(limits.retry_above_per_source_per_second);
  out["ConnectionLimits.RetryAboveHalfOpen"] = std::to_string(limits.retry_above_half_open);
  out["ConnectionLimits.MaxHandshakesPerTurn"] = std::to_string(limits.max_handshakes_per_turn);
  out["ConnectionLimits.HandshakeTimeoutSeconds"] = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(limits.handshake_timeout).count());
  out["ConnectionLimits.MaxHandedOverKiB"] = std::to_string(limits.max_handed_over_bytes / 1024);

  const monitoring::MonitoringSettings monitoring = monitoring::parse_monitoring_settings(text);
  out["Metrics.Listen"] =
      monitoring.metrics_listen ? monitoring.metrics_listen->text() : "none (off)";
  out["Qlog.Directory"] = monitoring.qlog ? monitoring.qlog->directory.string() : "none (off)";
  // Without a qlog setting there is no limit to read, so a fresh QlogSettings supplies the number.
  // Bytes become the key's unit: 1048576 is shown as 1.
  out["Qlog.MaxTotalMegabytes"] =
      std::to_string((monitoring.qlog ? monitoring.qlog->max_total_bytes
                                      : webtransport::QlogSettings{}.max_total_bytes) /
                     (1024 * 1024));

  out["Health.CertificateMarginDays"] = std::to_string(monitoring.certificate_margin_days);

  const services::EdgeSettings edge = services::parse_edge_settings(text);
  out["DebugLogging.AuthorizationUpdates"] =
      edge.print_only_authorization_changes ? "changes" : "all";
  out["SessionLogSpool.MaxSizeMiB"] = std::to_string(edge.spool_max_bytes / (1024 * 1024));
  out["SessionLogSpool.DeadLetterAfterAttempts"] = std::to_string(edge.dead_letter_after_attempts);
  out["SessionLogSpool.DeadLetterAfterMinutes"] = std::to_string(
      std::chrono::duration_cast<std::chrono::minutes>(edge.dead_letter_after).count());
  const relay::EndLimits& end = edge.end_limits;
  out["EndLimits.PendingSessionsPerEnd"] = std::to_string(end.pending_sessions_per_end);
  out["EndLimits.OpenRequestsPerSecond"] = std::to_string(end.open_requests_per_second);
  out["EndLimits.ControlQueueMessages"] = std::to_string(end.control_queue_messages);
  out["EndLimits.ControlQueueKiB"] = kib(end.control_queue_bytes);
  out["EndLimits.ControlWriteDeadlineSeconds"] = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(end.control_write_deadline).count());
  out["EndLimits.OpenResponseWaitsPerEnd"] = std::to_string(end.open_response_waits_per_end);
  out["EndLimits.ConnectionsPerEnd"] = std::to_string(end.connections_per_end);
  out["EndLimits.ControlLogLinesPerSecond"] = std::to_string(end.control_log_lines_per_second);
  out["EndLimits.HandshakeLogLinesPerSecond"] = std::to_string(end.handshake_log_lines_per_second);
  out["EndLimits.RequestHeaderKiB"] = kib(edge.request_header_bytes);
  // The same fallback as in service_run, so an unset key shows the count the edge would choose for
  // itself.
  out["Network.NetworkLoops"] =
      std::to_string(edge.network_loops.value_or(default_network_loops()));
  return out;
}

}  // namespace

// Finds the problems first, then computes the values, also for a text with problems, so the report
// lists every setting either way.
Report check_text(std::string_view text) {
  Report report;
  YAML::Node root;
  Walk walk;
  auto document = load_single_yaml_document(text);
  if (document) {
    root = document.value();
    walk = walk_document(root);
    // Only the problems are moved out; `present` and `troubled_sections` are still needed in the
    // loop below.
    report.problems = std::move(walk.problems);
  } else {
    // Nothing of an unreadable text is used: every setting is its default.
    report.problems.push_back(Problem{0, 0, document.message()});
    text = {};
  }
  const auto values = effective_values(text, root);
  // Produced by the same function as the real values, so both are formatted alike and can be
  // compared as strings.
  const auto defaults = effective_values({}, YAML::Node());
  for (const auto& info : settings::keys()) {
    const std::string name = fmt::format("{}.{}", info.section, info.key);
    const std::string& value = values.at(name);
    // A key in a section with a problem may have been passed over with it (some readers take a
    // section whole or not at all).
    const bool is_default =
        !walk.present.contains(name) ||
        (walk.troubled_sections.contains(std::string(info.section)) && value == defaults.at(name));
    // With ChannelSession 4 beside a PacketHandler of 300, the level shown for ChannelSession is
    // 2. If DebugLogging is marked as troubled, that equals the default and is marked so, although
    // the file sets the key. In a section without trouble, a key that the file sets to its default
    // value carries no mark.
    report.settings.push_back(EffectiveSetting{name, value, is_default});
  }
  return report;
}

Report check_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    // check_text("") supplies the default settings, but also complains about the missing Directory
    // section; assign() replaces that with the one real cause. The UTF-8 failure below does the
    // same.
    Report report = check_text("");
    report.problems.assign(1, Problem{0, 0, fmt::format("cannot read {}", file.string())});
    return report;
  }
  // One byte more than a configuration may have, so that a larger file is refused unread.
  std::string text(kMaxYamlBytes + 1, '\0');
  // A file shorter than the buffer sets the stream's fail bit, which is the normal case here;
  // gcount() tells how much arrived.
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Without this, the unused rest of the buffer would reach the parser as NUL characters.
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (!is_valid_utf8(text)) {
    Report report = check_text("");
    report.problems.assign(1, Problem{0, 0, "the file is not valid UTF-8"});
    return report;
  }
  return check_text(text);
}

// Lists the problems in the order they were found and the settings in table order, each line
// ending in a newline.
std::string format_report(const Report& report, std::string_view file_name) {
  std::string out;
  for (const auto& p : report.problems) {
    if (p.line == 0) {
      out += fmt::format("{}: {}\n", file_name, p.text);
    } else {
      out += fmt::format("{}:{}:{}: {}\n", file_name, p.line, p.column, p.text);
    }
  }
  if (report.problems.empty()) {
    out += fmt::format("{}: no problems\n", file_name);
  } else {
    out += fmt::format("{}: {} problem(s)\n", file_name, report.problems.size());
  }
  out += "Effective settings:\n";
  for (const auto& s : report.settings) {
    out += fmt::format("  {}: {}{}\n", s.name, s.value, s.is_default ? "  (default)" : "");
  }
  return out;
}

}  // namespace mce::config_check
