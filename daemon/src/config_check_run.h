// Runs the edge's own configuration check (`mossyconduit-edge check-config --config FILE`) before
// a reload: the edge's readers are the edge's code, so the edge program is what can tell whether
// it will take a file as meant.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "result.h"

namespace mcd {

struct ConfigCheckOutcome {
  bool passed = false;
  // What the check printed before the effective settings: one line per problem, then its summary.
  std::vector<std::string> findings;
};

// The check prints a few hundred lines at most; anything beyond this is not read.
inline constexpr std::size_t kCheckOutputLimit = 256 * 1024;
// A check reads one small file; one that takes longer than this is killed and counts as failed.
inline constexpr std::chrono::seconds kCheckTimeout{30};

// Runs `edge_program check-config --config config_path` in `working_dir` and waits for it. The
// error text says why it could not be run or did not finish.
asio::awaitable<Result<ConfigCheckOutcome>> run_edge_config_check(
    const std::filesystem::path& edge_program, const std::filesystem::path& config_path,
    const std::filesystem::path& working_dir, std::chrono::milliseconds timeout = kCheckTimeout);

}  // namespace mcd
