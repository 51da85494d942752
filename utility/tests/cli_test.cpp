/*
 * Checks the command-line parser through the outcome it returns and the text it writes to two
 * string streams. A helper runs the parser with a fixed host name, so results do not depend on the
 * machine running the tests. An accepted command line leaves `outcome.cli` set, while help,
 * version and errors leave it empty and are told apart by exit status 0 or 2 and by the stream
 * that received text. The last tests cover the default edge name taken from hostname output and
 * the usage summary.
 */
#include "cli.h"

#include <gtest/gtest.h>

#include <sstream>

namespace mcu {
namespace {

// The result of one parser run with the text of each stream kept apart, so that a test can tell
// not only what was written but where.
struct Parsed {
  ParseOutcome outcome;
  std::string out, err;
};

// The streams are read after the parser has returned, so `out` and `err` hold everything it wrote.
// Passing `host` in stands in for asking the system for its name.
Parsed parse(const std::vector<std::string>& args, const std::string& host = "gw-7") {
  std::ostringstream out, err;
  auto outcome = parse_command_line(args, host, out, err);
  return Parsed{std::move(outcome), out.str(), err.str()};
}

// The smallest accepted `init`: the three required options and no `--edge-name`. A test that adds
// an option to it can therefore blame a failure on the addition.
const std::vector<std::string> kInitRequired{"init",
                                             "--auth-manager-endpoint",
                                             "https://am.example:8443",
                                             "--edge-address",
                                             "edge.example",
                                             "--edge-port",
                                             "8443"};

TEST(CommandLine, ParsesEachCommand) {
  EXPECT_FALSE(std::get<StatusCommand>(*parse({"status"}).outcome.cli->command).json);
  EXPECT_TRUE(std::get<StatusCommand>(*parse({"status", "--json"}).outcome.cli->command).json);
  EXPECT_TRUE(std::holds_alternative<StartCommand>(*parse({"start"}).outcome.cli->command));
  EXPECT_TRUE(std::holds_alternative<StopCommand>(*parse({"stop"}).outcome.cli->command));

  auto init = parse(kInitRequired).outcome.cli;
  ASSERT_TRUE(init);
  const auto& cmd = std::get<InitCommand>(*init->command);
  // No name was given, so this is the host name that the helper passes by default.
  EXPECT_EQ(cmd.edge_name, "gw-7");
  EXPECT_EQ(cmd.auth_manager_endpoint, "https://am.example:8443");
  EXPECT_EQ(cmd.edge_address, "edge.example");
  EXPECT_EQ(cmd.edge_port, 8443);
  EXPECT_EQ(init->config, "/opt/mossyconduit-edge/mossyconduit-edge.yaml");
}

TEST(CommandLine, InitOptionsTakeValuesAfterEqualsAndInAnyOrder) {
  // The port shows that a leading zero does not mean octal. The empty name counts as given, so it
  // stays empty and does not fall back to the host name "gw-7".
  auto p = parse({"init", "--edge-port=08443", "--edge-name=", "--edge-address=10.0.0.1",
                  "--auth-manager-endpoint=https://am"});
  ASSERT_TRUE(p.outcome.cli) << p.err;
  const auto& cmd = std::get<InitCommand>(*p.outcome.cli->command);
  EXPECT_EQ(cmd.edge_port, 8443);
  EXPECT_EQ(cmd.edge_name, "");
  EXPECT_EQ(cmd.edge_address, "10.0.0.1");
}

TEST(CommandLine, ConfigBelongsToTheProgramNotTheCommand) {
  auto before = parse({"--config", "/tmp/x.yaml", "status"});
  ASSERT_TRUE(before.outcome.cli);
  EXPECT_EQ(before.outcome.cli->config, "/tmp/x.yaml");
  EXPECT_TRUE(std::holds_alternative<StatusCommand>(*before.outcome.cli->command));

  auto only_config = parse({"--config=/tmp/x.yaml"});
  ASSERT_TRUE(only_config.outcome.cli);
  // A config path alone is a successful parse without a command, so a caller has to test `command`
  // before dereferencing it.
  EXPECT_FALSE(only_config.outcome.cli->command);

  // The same option that is accepted before `status` is an error after it; `check-config`, tested
  // next, takes it in both places.
  auto after = parse({"status", "--config", "/tmp/x.yaml"});
  EXPECT_FALSE(after.outcome.cli);
  EXPECT_EQ(after.outcome.exit_status, 2);
}

TEST(CommandLine, CheckConfigTakesTheFileBeforeOrAfterTheCommand) {
  // Both orders must end in the same field, `cli->config`, so code that reads the path need not
  // know where the option stood.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--config", "/tmp/x.yaml", "check-config"},
                                             {"check-config", "--config", "/tmp/x.yaml"}}) {
    auto p = parse(args);
    ASSERT_TRUE(p.outcome.cli) << p.err;
    EXPECT_TRUE(std::holds_alternative<CheckConfigCommand>(*p.outcome.cli->command));
    EXPECT_EQ(p.outcome.cli->config, "/tmp/x.yaml");
  }
  auto plain = parse({"check-config"});
  ASSERT_TRUE(plain.outcome.cli);
  EXPECT_EQ(plain.outcome.cli->config, kDefaultConfigPath);
}

TEST(CommandLine, RejectsWhatTheParserCannotAccept) {
  // `base` is taken by value, so extending it leaves the shared list of required options unchanged
  // for other tests.
  auto with = [](std::vector<std::string> base, std::vector<std::string> extra) {
    base.insert(base.end(), extra.begin(), extra.end());
    return base;
  };
  // The short values "a" and "b" are not what makes the `init` rows fail: the same values are
  // accepted with port 0 in a later test. Each of these rows fails for its missing, repeated or
  // malformed option. 70000 is out of range for 16 bits, and "0x10" is refused because only
  // decimal digits count. "Status" shows that command names are case-sensitive.
  const std::vector<std::vector<std::string>> rejected{
      {"bogus"},
      {"--bogus"},
      {"status", "extra"},
      {"status", "start"},
      {"start", "--edge-port", "1"},
      {"--config"},
      {"init", "--auth-manager-endpoint", "a", "--edge-address", "b"},  // no port
      {"init", "--auth-manager-endpoint", "a", "--edge-port", "1"},     // no address
      {"init", "--edge-address", "a", "--edge-port", "1"},              // no endpoint
      {"init", "--auth-manager-endpoint", "a", "--edge-address", "b", "--edge-port", "70000"},
      {"init", "--auth-manager-endpoint", "a", "--edge-address", "b", "--edge-port", "-1"},
      {"init", "--auth-manager-endpoint", "a", "--edge-address", "b", "--edge-port", "0x10"},
      {"init", "--auth-manager-endpoint", "a", "--edge-address", "b", "--edge-port", "port"},
      {"init", "--auth-manager-endpoint", "a", "--edge-address", "b", "--edge-port"},
      with(kInitRequired, {"--edge-port", "1"}),  // given twice
      {"Status"},
  };
  for (const auto& args : rejected) {
    auto p = parse(args);
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_FALSE(p.outcome.cli) << joined;
    EXPECT_EQ(p.outcome.exit_status, 2) << joined;
    // An error leaves standard output empty, so a script that reads the output of a command does
    // not mistake the message for data.
    EXPECT_TRUE(p.out.empty()) << joined;
    EXPECT_NE(p.err.find("error: "), std::string::npos) << joined << p.err;
  }
}

TEST(CommandLine, PortZeroIsTheEdgesToReject) {
  // The parser checks only that the number fits 0 to 65535, so 0 passes through to the command
  // unchanged.
  auto p =
      parse({"init", "--auth-manager-endpoint", "a", "--edge-address", "b", "--edge-port", "0"});
  ASSERT_TRUE(p.outcome.cli) << p.err;
  EXPECT_EQ(std::get<InitCommand>(*p.outcome.cli->command).edge_port, 0);
}

TEST(CommandLine, HelpGoesToStandardOutputWithStatusZero) {
  // Help is reachable as a long flag, a short flag and a command, and also after a program option.
  // The empty `cli` with status 0 tells the caller to exit successfully without running anything.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"help"}, {"--config", "x", "--help"}}) {
    auto p = parse(args);
    EXPECT_FALSE(p.outcome.cli);
    EXPECT_EQ(p.outcome.exit_status, 0);
    EXPECT_TRUE(p.err.empty());
    // The texts are searched for one by one, so column widths and order may change, but a line
    // break inside one of them fails the test. The escaped bytes are the UTF-8 form of an em dash.
    for (const char* text :
         {"MossyConduit Edge Utility \xE2\x80\x94 Registration, status, and daemon management",
          "--config", "CONFIG", "/opt/mossyconduit-edge/mossyconduit-edge.yaml",
          "Path to mossyconduit-edge.yaml config file",
          "Register this edge with the Authorization Manager",
          "Show edge status (registration, daemon, stats)", "Start the daemon",
          "Stop the daemon"}) {
      EXPECT_NE(p.out.find(text), std::string::npos) << text << "\n" << p.out;
    }
  }
}

TEST(CommandLine, VersionIsOneLineOnStandardOutputWithStatusZero) {
  // The last row shows that `--version` wins over a command that follows it: `status` is not
  // returned for running.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--version"}, {"--config", "x", "--version"}, {"--version", "status"}}) {
    auto p = parse(args);
    EXPECT_FALSE(p.outcome.cli);
    EXPECT_EQ(p.outcome.exit_status, 0);
    // Compared as a whole, so an extra line or a missing final newline fails.
    EXPECT_EQ(p.out, std::string("mossyconduit-edge-utility version ") + MC_VERSION + "\n");
    EXPECT_TRUE(p.err.empty()) << p.err;
  }
}

TEST(CommandLine, InitHelpShowsItsOptionsAndTheHostDefault) {
  // Asking for help lifts the demand for the required options, since none of these rows supplies
  // them.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"init", "--help"}, {"help", "init"}, {"init", "-h"}}) {
    auto p = parse(args, "gw-7");
    EXPECT_EQ(p.outcome.exit_status, 0);
    // "gw-7" is in the list because the help shows the actual default, taken from the host passed
    // to the parser.
    for (const char* text : {"--edge-name", "EDGE_NAME", "Name of this edge (defaults to hostname)",
                             "gw-7", "--auth-manager-endpoint", "AUTH_MANAGER_ENDPOINT",
                             "Authorization Manager endpoint URL", "--edge-address", "EDGE_ADDRESS",
                             "Edge address or hostname", "--edge-port", "EDGE_PORT", "Edge port"}) {
      EXPECT_NE(p.out.find(text), std::string::npos) << text << "\n" << p.out;
    }
  }
}

TEST(CommandLine, HelpOfStatusNeedsNoOptions) {
  auto p = parse({"status", "--help"});
  EXPECT_EQ(p.outcome.exit_status, 0);
  EXPECT_NE(p.out.find("Show edge status"), std::string::npos) << p.out;
}

TEST(DefaultEdgeName, FromHostnameOutputElseEdge) {
  // White space around the name is trimmed. If nothing is left, if the bytes are not valid UTF-8
  // or if there is no output at all, the whole name becomes "edge"; a bad byte is not replaced
  // within the name.
  EXPECT_EQ(edge_name_from_hostname_output(std::string("gw-7\n")), "gw-7");
  EXPECT_EQ(edge_name_from_hostname_output(std::string("  gw-7 \n")), "gw-7");
  EXPECT_EQ(edge_name_from_hostname_output(std::string("\n")), "edge");
  EXPECT_EQ(edge_name_from_hostname_output(std::string("gw-\xFF\n")), "edge");
  EXPECT_EQ(edge_name_from_hostname_output(std::nullopt), "edge");
}

TEST(UsageText, IsTheOperatorsSummary) {
  const std::string text(usage_text());
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(text.rfind("Usage: mossyconduit-edge-utility <command> [options]\n\nCommands:\n", 0),
            0u);
  EXPECT_NE(text.find("            (Protection code will be prompted interactively)\n"),
            std::string::npos);
  // 68 is the length of the expected ending, both newlines included, and has to change along with
  // that text.
  EXPECT_EQ(text.substr(text.size() - 68),
            "\nUse '<command> --help' for more information on a specific command.\n");
}

}  // namespace
}  // namespace mcu
