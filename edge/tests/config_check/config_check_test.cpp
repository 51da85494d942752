#include "config_check/config_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "common/network_loops.h"
#include "common/setting_table.h"
#include "webtransport/admission.h"

namespace mce::config_check {
namespace {

using settings::Kind;

const std::string kHome = "Directory:\n  HomeDirectory: /opt/mc\n";

const EffectiveSetting& setting(const Report& report, const std::string& name) {
  auto it = std::find_if(report.settings.begin(), report.settings.end(),
                         [&](const EffectiveSetting& s) { return s.name == name; });
  if (it == report.settings.end()) throw std::runtime_error("no setting " + name);
  return *it;
}

std::string problems_of(const Report& report) {
  std::string out;
  for (const auto& p : report.problems) {
    out += std::to_string(p.line) + ":" + std::to_string(p.column) + " " + p.text + "\n";
  }
  return out;
}

bool numeric(Kind kind) {
  return kind != Kind::Text && kind != Kind::AbsolutePath && kind != Kind::ListenAddress &&
         kind != Kind::Word;
}

// A file setting `key` of `section` to `value`; a qlog size needs a qlog directory to mean
// anything. The key's value lies on line 4.
std::string file_setting(const settings::KeyInfo& info, const std::string& value) {
  std::string text = kHome + std::string(info.section) + ":\n";
  if (info.section == "Qlog" && info.key != "Directory") {
    return kHome + "Qlog:\n  " + std::string(info.key) + ": " + value + "\n  Directory: /q\n";
  }
  return text + "  " + std::string(info.key) + ": " + value + "\n";
}

TEST(ConfigCheck, AFileWithOnlyTheHomeDirectoryGivesEveryTableDefault) {
  const Report report = check_text(kHome);
  EXPECT_EQ(problems_of(report), "");
  ASSERT_EQ(report.settings.size(), settings::keys().size());
  for (const auto& info : settings::keys()) {
    const std::string name = std::string(info.section) + "." + std::string(info.key);
    const EffectiveSetting& s = setting(report, name);
    if (name == "Directory.HomeDirectory") {
      EXPECT_EQ(s.value, "/opt/mc");
      EXPECT_FALSE(s.is_default);
      continue;
    }
    EXPECT_TRUE(s.is_default) << name;
    if (name == "ConnectionLimits.MaxEnds") {
      EXPECT_EQ(s.value, std::to_string(webtransport::default_max_ends()));
    } else if (name == "Network.NetworkLoops") {
      EXPECT_EQ(s.value, std::to_string(default_network_loops()));
    } else {
      EXPECT_EQ(s.value, info.default_text) << name;
    }
  }
}

// The readers take each numeric key up to the ends of its range in the table and not beyond:
// what check-config says of a value is what the program will do with it.
TEST(ConfigCheck, EveryNumericKeyIsReadWithinItsRangeAndRefusedOutside) {
  for (const auto& info : settings::keys()) {
    if (!numeric(info.kind)) continue;
    const std::string name = std::string(info.section) + "." + std::string(info.key);
    for (std::uint64_t inside : {info.min, info.max}) {
      const Report report = check_text(file_setting(info, std::to_string(inside)));
      EXPECT_EQ(problems_of(report), "") << name << " = " << inside;
      EXPECT_EQ(setting(report, name).value, std::to_string(inside)) << name;
      EXPECT_FALSE(setting(report, name).is_default) << name;
    }
    std::vector<std::string> outside = {"-1", "ten", "\"1x\"", "[1]"};
    if (info.min > 0) outside.push_back(std::to_string(info.min - 1));
    if (info.max < std::numeric_limits<std::uint64_t>::max()) {
      outside.push_back(std::to_string(info.max + 1));
    }
    const std::string fallback = setting(check_text(kHome), name).value;
    for (const auto& bad : outside) {
      const Report report = check_text(file_setting(info, bad));
      ASSERT_EQ(report.problems.size(), 1u) << name << " = " << bad << "\n" << problems_of(report);
      EXPECT_EQ(report.problems[0].line, 4u) << name;
      EXPECT_NE(report.problems[0].text.find("`" + name + "`"), std::string::npos)
          << report.problems[0].text;
      EXPECT_EQ(setting(report, name).value, fallback) << name << " = " << bad;
      EXPECT_TRUE(setting(report, name).is_default) << name << " = " << bad;
    }
  }
}

// A key that takes words: each word is taken as written (quoted or not); anything else (another
// case, a number, a sequence) is a problem and the default is used, as the reader does.
TEST(ConfigCheck, WordKeysTakeOnlyTheirWords) {
  for (const auto& info : settings::keys()) {
    if (info.kind != Kind::Word) continue;
    const std::string name = std::string(info.section) + "." + std::string(info.key);
    for (std::string_view word : info.words) {
      const Report report = check_text(file_setting(info, std::string(word)));
      EXPECT_EQ(problems_of(report), "") << name << " = " << word;
      EXPECT_EQ(setting(report, name).value, word) << name;
    }
    const std::string fallback = setting(check_text(kHome), name).value;
    for (const std::string bad : {"Changes", "1", "\"change\"", "[all]"}) {
      const Report report = check_text(file_setting(info, bad));
      ASSERT_EQ(report.problems.size(), 1u) << name << " = " << bad << "\n" << problems_of(report);
      EXPECT_EQ(report.problems[0].line, 4u) << name;
      EXPECT_EQ(setting(report, name).value, fallback) << name << " = " << bad;
    }
  }
}

// The monitoring readers take an empty value as the key left out, so the check does too.
TEST(ConfigCheck, AnEmptyMonitoringValueIsTheKeyLeftOut) {
  const Report report =
      check_text(kHome +
                 "Metrics:\n  Listen:\nQlog:\n  Directory: /q\n  MaxTotalMegabytes: ~\n"
                 "Health:\n  CertificateMarginDays:\n");
  EXPECT_EQ(problems_of(report), "");
  EXPECT_EQ(setting(report, "Qlog.Directory").value, "/q");
  EXPECT_EQ(setting(report, "Qlog.MaxTotalMegabytes").value, "256");
}

TEST(ConfigCheck, NamesEachProblemWhereItIs) {
  struct Case {
    std::string text;
    std::size_t line, column;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {kHome + "Metric:\n  Listen: 127.0.0.1:9464\n", 3, 1,
       "unknown section `Metric`; did you mean `Metrics`?"},
      {kHome + "debuglogging:\n  PacketHandler: 1\n", 3, 1,
       "unknown section `debuglogging`; did you mean `DebugLogging`?"},
      {kHome + "Frobnicate: 1\n", 3, 1, "unknown section `Frobnicate`"},
      {kHome + "ConnectionsPerEnd: 4\n", 3, 1,
       "unknown section `ConnectionsPerEnd`; it is a key of `EndLimits`"},
      {kHome + "ConnectionLimits:\n  MaxEnd: 5\n", 4, 3,
       "unknown key `MaxEnd` in `ConnectionLimits`; did you mean `MaxEnds`? (every key of the "
       "section keeps its default)"},
      {kHome + "EndLimits:\n  MaxEnds: 5\n", 4, 3,
       "unknown key `MaxEnds` in `EndLimits`; it belongs in `ConnectionLimits` (it is ignored)"},
      {kHome + "EndLimits:\n  ConnectionsPerEnd: 4\n  ConnectionsPerEnd: 5\n", 5, 3,
       "`ConnectionsPerEnd` appears twice in `EndLimits` (that key keeps its default)"},
      {kHome + "Qlog: /var/qlog\n", 3, 7,
       "`Qlog` must be a mapping, found /var/qlog (qlog is off)"},
      {kHome + "Qlog:\n  Directory: qlog\n", 4, 14,
       "`Qlog.Directory` must be an absolute path, found qlog (qlog is off)"},
      {kHome + "Metrics:\n  Listen: localhost:9464\n", 4, 11,
       "`Metrics.Listen` \"localhost:9464\": the host must be a numeric IP address, e.g. 127.0.0.1 "
       "or [::1] (metrics are off)"},
      {kHome + "DebugLogging:\n  ChannelSession: \"3\"\n", 4, 19,
       "`DebugLogging.ChannelSession` must be a whole number from 0 to 255, unquoted; found \"3\" "
       "(quoted) (all three thresholds keep their defaults)"},
      {kHome + "LogRotation:\n  Generations: -2\n", 4, 16,
       "`LogRotation.Generations` must be a whole number from 0 to 18446744073709551615, "
       "unquoted; found -2 (the daemon does not start)"},
      {"Directory:\n  HomeDirectry: /opt/mc\n", 2, 3,
       "unknown key `HomeDirectry` in `Directory`; did you mean `HomeDirectory`? (it is ignored)"},
      {"Directory:\n  HomeDirectry: /opt/mc\n", 2, 3,
       "missing key `HomeDirectory` in `Directory` (the daemon does not start)"},
      // An empty value of the monitoring sections is the key left out; a bad word costs that key
      // only.
      {kHome + "Qlog:\n  Directory: /q\n  Junk: 1\n", 5, 3,
       "unknown key `Junk` in `Qlog` (it is ignored)"},
      {kHome + "DebugLogging:\n  AuthorizationUpdates: some\n", 4, 25,
       "`DebugLogging.AuthorizationUpdates` must be one of all, changes, found some (the default, "
       "all, is used)"},
      {"EndLimits: {}\n", 1, 1, "missing section `Directory` (the daemon does not start)"},
      {"", 1, 1, "missing section `Directory` (the daemon does not start)"},
  };
  for (const auto& c : cases) {
    const Report report = check_text(c.text);
    const std::string expected = std::to_string(c.line) + ":" + std::to_string(c.column) + " ";
    EXPECT_NE(problems_of(report).find(expected + c.problem + "\n"), std::string::npos)
        << c.text << "\ngot:\n"
        << problems_of(report);
  }
}

TEST(ConfigCheck, ASectionItsReaderRefusesWholeShowsEveryKeyAsDefault) {
  // The edge takes ConnectionLimits whole or not at all: MaxEnds is not used either.
  const Report report =
      check_text(kHome +
                 "ConnectionLimits:\n  MaxPendingSessions: 50\n  Bogus: 1\n"
                 "EndLimits:\n  ConnectionsPerEnd: 3\n  PendingSessionsPerEnd: 0\n");
  EXPECT_EQ(report.problems.size(), 2u) << problems_of(report);
  EXPECT_EQ(setting(report, "ConnectionLimits.MaxPendingSessions").value, "1024");
  EXPECT_TRUE(setting(report, "ConnectionLimits.MaxPendingSessions").is_default);
  // EndLimits passes over only the bad key.
  EXPECT_EQ(setting(report, "EndLimits.ConnectionsPerEnd").value, "3");
  EXPECT_FALSE(setting(report, "EndLimits.ConnectionsPerEnd").is_default);
  EXPECT_TRUE(setting(report, "EndLimits.PendingSessionsPerEnd").is_default);
}

TEST(ConfigCheck, TextThatIsNotOneYamlDocumentIsOneProblemAndAllDefaults) {
  for (const std::string text : {"Directory: [\n", "a: 1\n---\nb: 2\n"}) {
    const Report report = check_text(text);
    ASSERT_EQ(report.problems.size(), 1u) << text;
    EXPECT_NE(report.problems[0].text.find("line"), std::string::npos) << report.problems[0].text;
    for (const auto& s : report.settings) EXPECT_TRUE(s.is_default) << s.name;
  }
}

TEST(ConfigCheck, ReportListsProblemsWithTheirPlaceThenEverySetting) {
  const Report report = check_text(kHome + "Qlog:\n  Directory: /q\n  MaxTotalMegabyte: 5\n");
  const std::string text = format_report(report, "edge.yaml");
  EXPECT_EQ(text.substr(0, text.find("Effective settings:\n")),
            "edge.yaml:5:3: unknown key `MaxTotalMegabyte` in `Qlog`; did you mean "
            "`MaxTotalMegabytes`? (it is ignored)\n"
            "edge.yaml: 1 problem(s)\n");
  EXPECT_NE(text.find("\n  Directory.HomeDirectory: /opt/mc\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  SessionLogSpool.MaxSizeMiB: 64  (default)\n"), std::string::npos);
  EXPECT_EQ(format_report(check_text(kHome), "f").substr(0, 15), "f: no problems\n");
}

TEST(ConfigCheck, AFileThatCannotBeReadIsAProblem) {
  const Report report = check_file("/nonexistent/mossyconduit-edge.yaml");
  ASSERT_EQ(report.problems.size(), 1u);
  EXPECT_EQ(report.problems[0].line, 0u);
  EXPECT_EQ(report.settings.size(), settings::keys().size());
}

// docs/configuration.md: "## `Section`" headings, each followed by a table whose rows are
// | `Key` | type | default | range | meaning |. Every key of the table is documented there with
// its default, and every key documented there is one the programs read.
TEST(ConfigurationDocument, DocumentsEveryKnownKeyWithItsDefaultAndNoOther) {
  std::ifstream in(std::string(MC_SOURCE_DIR) + "/docs/configuration.md");
  ASSERT_TRUE(in) << "docs/configuration.md is missing";
  const std::regex heading(R"(^## `([A-Za-z0-9]+)`\s*$)");
  const std::regex row(R"(^\|\s*`([A-Za-z0-9]+)`\s*\|([^|]*)\|([^|]*)\|([^|]*)\|.*\|\s*$)");
  std::map<std::string, std::string> documented;  // "Section.Key" -> default column
  std::string section;
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) {
      section = std::regex_match(line, m, heading) ? m[1].str() : std::string();
      continue;
    }
    if (section.empty() || !std::regex_match(line, m, row)) continue;
    auto trim = [](std::string s) {
      s.erase(0, s.find_first_not_of(" `"));
      s.erase(s.find_last_not_of(" `") + 1);
      return s;
    };
    const std::string name = section + "." + m[1].str();
    EXPECT_FALSE(documented.contains(name)) << name << " documented twice";
    documented[name] = trim(m[3].str());
  }
  std::set<std::string> known;
  for (const auto& info : settings::keys()) {
    const std::string name = std::string(info.section) + "." + std::string(info.key);
    known.insert(name);
    auto it = documented.find(name);
    if (it == documented.end()) {
      ADD_FAILURE() << name << " is not documented in docs/configuration.md";
      continue;
    }
    EXPECT_EQ(it->second, info.default_text) << name << ": the documented default differs";
  }
  for (const auto& [name, ignored] : documented) {
    EXPECT_TRUE(known.contains(name)) << name << " is documented but no program reads it";
  }
}

}  // namespace
}  // namespace mce::config_check
