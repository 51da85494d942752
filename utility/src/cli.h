#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mcu {

inline constexpr std::string_view kProgramName = "mossyconduit-edge-utility";
inline constexpr std::string_view kDefaultConfigPath =
    "/opt/mossyconduit-edge/mossyconduit-edge.yaml";

struct InitCommand {
  std::string edge_name;
  std::string auth_manager_endpoint;
  std::string edge_address;
  std::uint16_t edge_port = 0;
};
struct StatusCommand {
  bool json = false;  // --json: one JSON document, exit status 1 unless running and ready
};
struct StartCommand {};
struct StopCommand {};
// Checks the configuration file (Cli::config) as the daemon and the edge will read it.
struct CheckConfigCommand {};

using Commands =
    std::variant<InitCommand, StatusCommand, StartCommand, StopCommand, CheckConfigCommand>;

struct Cli {
  std::string config{kDefaultConfigPath};
  std::optional<Commands> command;
};

// Either the parsed command line, or the exit status to end with at once (help printed: 0,
// rejected by the parser: 2) after the parser's text has gone to `out` / `err`.
struct ParseOutcome {
  std::optional<Cli> cli;
  int exit_status = 0;
};

// `args` are the arguments after the program name. `default_edge_name` is the default of
// --edge-name, shown in the help of `init`.
ParseOutcome parse_command_line(const std::vector<std::string>& args,
                                const std::string& default_edge_name, std::ostream& out,
                                std::ostream& err);

// The default of --edge-name from the output of the `hostname` program: the trimmed text when
// it is valid UTF-8 and not empty, else "edge". `output` is absent when hostname could not run.
std::string edge_name_from_hostname_output(const std::optional<std::string>& output);

// Runs `hostname` through the search path and applies edge_name_from_hostname_output.
std::string default_edge_name();

// The text written to standard error when the command line names no command.
std::string_view usage_text();

}  // namespace mcu
