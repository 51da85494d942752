// mossyconduit-edge-utility: the administrator's tool for one edge installation.
#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <type_traits>
#include <vector>

#include "cli.h"
#include "handlers.h"

int main(int argc, char** argv) {
  try {
    // Skips the program name. With argc 0 both ends of the range are argv, which gives an empty
    // list.
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    // The default name is computed before parsing starts, so hostname is run for every command,
    // not just init.
    const auto parsed =
        mcu::parse_command_line(args, mcu::default_edge_name(), std::cout, std::cerr);
    std::cout.flush();
    if (!parsed.cli) return parsed.exit_status;
    const mcu::Cli& cli = *parsed.cli;
    if (!cli.command) {
      std::fputs(std::string(mcu::usage_text()).c_str(), stderr);
      return 1;
    }
    // --config is accepted by every command for the operator's habit and the service's unit
    // file; only check-config reads it.
    return std::visit(
        [&cli](const auto& command) {
          using T = std::decay_t<decltype(command)>;
          // Each command type compiles only its own branch. A type added to Commands without a
          // branch here would make the lambda return void for it, and std::visit would refuse to
          // compile because the return types differ.
          if constexpr (std::is_same_v<T, mcu::InitCommand>) return mcu::run_init(command);
          if constexpr (std::is_same_v<T, mcu::StatusCommand>) return mcu::run_status(command.json);
          if constexpr (std::is_same_v<T, mcu::StartCommand>) return mcu::run_start();
          if constexpr (std::is_same_v<T, mcu::StopCommand>) return mcu::run_stop();
          if constexpr (std::is_same_v<T, mcu::CheckConfigCommand>) {
            return mcu::run_check_config(cli.config);
          }
        },
        *cli.command);
  } catch (const std::exception& e) {
    // Exceptions that reach this point end in exit status 1.
    fmt::print(stderr, "Error: {}\n", e.what());
    return 1;
  }
}
