// Runs the edge relay as a supervised child: output appended to logs/edge.log (through a pipe and
// the daemon, which keeps the file under its size bound), restarted with a growing delay whenever
// it ends, stopped with SIGTERM and, after the stop timeout, SIGKILL.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "config.h"
#include "live_log.h"
#include "output_pump.h"
#include "periods.h"

namespace mcd {

struct ServiceDef {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::filesystem::path working_dir;
  std::filesystem::path log_file;
  std::string name;
};

struct ManagedService {
  std::optional<ChildProcess> child;
  ServiceDef def;
  std::optional<std::chrono::steady_clock::time_point> started_at;
  std::uint32_t restart_count = 0;
  // The live log_file, kept open across starts, and the copier of the current child's output.
  std::shared_ptr<LiveLog> log;
  std::shared_ptr<OutputPump> pump;
};

class Supervisor {
 public:
  // Supervisor::new: the one service the daemon defines, the edge relay.
  Supervisor(DaemonConfig config, Periods periods);

  // Starts every service, then supervises them. Completes only with an error text (a service
  // that cannot be started or restarted); otherwise it runs until its caller drops it.
  asio::awaitable<std::string> run();

  // Stops every running child; always completes.
  asio::awaitable<void> shutdown();

  const std::vector<ManagedService>& services() const { return services_; }

 private:
  asio::awaitable<std::optional<std::string>> monitor_loop();
  std::optional<std::string> spawn_service(ManagedService& service);
  asio::awaitable<void> stop_child(ManagedService& service);

  std::vector<ManagedService> services_;
  bool shutting_down_ = false;
  Periods periods_;
  std::uint64_t log_max_file_bytes_;
  std::uint64_t log_generations_;
};

}  // namespace mcd
