#include "cli.h"

#include <CLI/CLI.hpp>
#include <ostream>

#include "process.h"
#include "text.h"

namespace mcu {
namespace {

constexpr const char* kDescription =
    "MossyConduit Edge Utility \xE2\x80\x94 Registration, status, and daemon management";

// The usage shown under a parser error; the full help is one --help away.
std::string failure_message(const CLI::App* app, const CLI::Error& e) {
  std::string text = "error: ";
  text += e.what();
  text += "\n\nUsage: ";
  text += app->get_name();
  const CLI::App* target = app;
  while (!target->get_subcommands().empty()) {
    target = target->get_subcommands().front();
    text += " " + target->get_name();
  }
  text += " [OPTIONS]";
  if (target == app) text += " [COMMAND]";
  text += "\n\nFor more information, try '--help'.\n";
  return text;
}

}  // namespace

std::string_view usage_text() {
  return "Usage: mossyconduit-edge-utility <command> [options]\n"
         "\n"
         "Commands:\n"
         "  init      Register this edge with the Authorization Manager\n"
         "              --auth-manager-endpoint <URL>   (required)\n"
         "              --edge-address <host|ip>        (required)\n"
         "              --edge-port <port>              (required)\n"
         "              --edge-name <name>              (optional, defaults to hostname)\n"
         "            (Protection code will be prompted interactively)\n"
         "  status    Show edge and daemon status (incl. active sessions / connected ends)\n"
         "  start     Start the daemon\n"
         "  stop      Stop the daemon\n"
         "  check-config  Check the configuration file: each problem with its line and column,\n"
         "              then the effective value of every setting (--config <path>)\n"
         "\n"
         "Use '<command> --help' for more information on a specific command.\n";
}

ParseOutcome parse_command_line(const std::vector<std::string>& args,
                                const std::string& default_edge_name, std::ostream& out,
                                std::ostream& err) {
  CLI::App app{kDescription, std::string(kProgramName)};
  app.require_subcommand(0, 1);
  app.failure_message(failure_message);
  app.get_formatter()->label("SUBCOMMAND", "COMMAND");

  app.set_version_flag("--version", std::string(kProgramName) + " version " + MC_VERSION,
                       "Print the version and exit");

  Cli cli;
  app.add_option("--config", cli.config, "Path to mossyconduit-edge.yaml config file")
      ->type_name("CONFIG")
      ->default_str(std::string(kDefaultConfigPath));

  InitCommand init;
  init.edge_name = default_edge_name;
  std::string port_text;
  auto* init_cmd = app.add_subcommand("init", "Register this edge with the Authorization Manager");
  init_cmd->add_option("--edge-name", init.edge_name, "Name of this edge (defaults to hostname)")
      ->type_name("EDGE_NAME")
      ->default_str(default_edge_name);
  init_cmd
      ->add_option("--auth-manager-endpoint", init.auth_manager_endpoint,
                   "Authorization Manager endpoint URL")
      ->type_name("AUTH_MANAGER_ENDPOINT")
      ->required();
  init_cmd->add_option("--edge-address", init.edge_address, "Edge address or hostname")
      ->type_name("EDGE_ADDRESS")
      ->required();
  init_cmd->add_option("--edge-port", port_text, "Edge port")
      ->type_name("EDGE_PORT")
      ->required()
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            if (parse_decimal_port(value)) return {};
            return "'" + value + "' is not a port number (a decimal integer from 0 to 65535)";
          },
          "", "port"));

  auto* status_cmd = app.add_subcommand("status", "Show edge status (registration, daemon, stats)");
  bool status_json = false;
  status_cmd->add_flag("--json", status_json,
                       "Print one JSON document including the edge's readiness; exit status 1 "
                       "unless the edge is running and ready");
  auto* start_cmd = app.add_subcommand("start", "Start the daemon");
  auto* stop_cmd = app.add_subcommand("stop", "Stop the daemon");
  auto* check_cmd = app.add_subcommand(
      "check-config", "Check the configuration file and show the effective settings");
  // Also after the command, the way operators type it.
  check_cmd->add_option("--config", cli.config, "Path to mossyconduit-edge.yaml config file")
      ->type_name("CONFIG")
      ->default_str(std::string(kDefaultConfigPath));
  auto* help_cmd =
      app.add_subcommand("help", "Print this message or the help of the given command");
  for (auto* sub : {init_cmd, status_cmd, start_cmd, stop_cmd, check_cmd, help_cmd}) {
    sub->group("Commands");
  }
  std::string help_topic;
  help_cmd->add_option("COMMAND", help_topic, "Command to show the help of")
      ->check(CLI::IsMember({"init", "status", "start", "stop", "check-config", "help"}));

  // CLI11 reads "--name=" as "--name" followed by nothing and would take the next argument as
  // the value; an empty value given after "=" is meant. CLI11 expects the arguments reversed.
  std::vector<std::string> reversed;
  reversed.reserve(args.size() + 1);
  for (auto it = args.rbegin(); it != args.rend(); ++it) {
    if (it->size() > 3 && it->rfind("--", 0) == 0 && it->back() == '=' &&
        it->find('=') == it->size() - 1) {
      reversed.emplace_back();
      reversed.push_back(it->substr(0, it->size() - 1));
    } else {
      reversed.push_back(*it);
    }
  }
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp& e) {
    app.exit(e, out, err);
    return ParseOutcome{std::nullopt, 0};
  } catch (const CLI::CallForAllHelp& e) {
    app.exit(e, out, err);
    return ParseOutcome{std::nullopt, 0};
  } catch (const CLI::CallForVersion& e) {
    app.exit(e, out, err);
    return ParseOutcome{std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    app.exit(e, out, err);
    return ParseOutcome{std::nullopt, 2};
  }

  if (help_cmd->parsed()) {
    // App::help would describe the selected `help` command itself; ask the formatter directly.
    const CLI::App* topic = help_topic.empty() ? &app : app.get_subcommand(help_topic);
    const std::string name =
        topic == &app ? app.get_name() : app.get_name() + " " + topic->get_name();
    out << app.get_formatter()->make_help(topic, name, CLI::AppFormatMode::Normal);
    return ParseOutcome{std::nullopt, 0};
  }
  if (init_cmd->parsed()) {
    init.edge_port = *parse_decimal_port(port_text);
    cli.command = init;
  } else if (status_cmd->parsed()) {
    cli.command = StatusCommand{status_json};
  } else if (start_cmd->parsed()) {
    cli.command = StartCommand{};
  } else if (stop_cmd->parsed()) {
    cli.command = StopCommand{};
  } else if (check_cmd->parsed()) {
    cli.command = CheckConfigCommand{};
  }
  return ParseOutcome{cli, 0};
}

std::string edge_name_from_hostname_output(const std::optional<std::string>& output) {
  if (output && is_valid_utf8(*output)) {
    std::string name = trim(*output);
    if (!name.empty()) return name;
  }
  return "edge";
}

std::string default_edge_name() {
  auto run = run_captured("hostname", {});
  if (!run) return edge_name_from_hostname_output(std::nullopt);
  return edge_name_from_hostname_output(run.value().out);
}

}  // namespace mcu
