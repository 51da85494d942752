// mossyconduit-edge-daemon: reads the configuration, opens its log, runs the edge relay as a
// supervised child, rotates the logs, on SIGHUP checks the configuration and restarts the edge
// with it, and on SIGTERM or SIGINT stops the edge and exits.
#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "daemon_log.h"
#include "daemon_signal.h"
#include "live_log.h"
#include "log_rotation.h"
#include "periods.h"
#include "supervisor.h"

namespace {

void write_stderr(const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Everything after the command line runs as this one task on the runtime.
asio::awaitable<int> daemon_main(std::vector<std::string> args, mcd::Periods periods,
                                 std::unique_ptr<asio::signal_set>& signals) {
  using namespace asio::experimental::awaitable_operators;

  if (mcd::asks_for_version(args)) {
    const std::string line = fmt::format("mossyconduit-edge-daemon version {}\n", MC_VERSION);
    ssize_t ignored = ::write(STDOUT_FILENO, line.data(), line.size());
    (void)ignored;
    co_return 0;
  }
  const auto config_arg = mcd::scan_config_arg(args);
  if (!config_arg) {
    write_stderr(mcd::kUsage);
    co_return 1;
  }
  auto loaded = mcd::load_config(*config_arg);
  if (!loaded) {
    write_stderr(fmt::format("Failed to load config: {}\n", loaded.error()));
    co_return 1;
  }
  mcd::DaemonConfig config = std::move(loaded.value());

  std::error_code ignored;
  std::filesystem::create_directories(config.log_dir, ignored);  // 0777 before the umask
  // Kept open for the life of the process: every record is one append, and the file is replaced
  // under the same descriptor when it reaches its size bound.
  auto opened = mcd::LiveLog::open(config.log_dir, "daemon.log", config.log_max_file_bytes,
                                   config.log_generations);
  if (!opened) {
    write_stderr(fmt::format("Failed to open daemon log file: {}\n", opened.error()));
    co_return 1;
  }
  mcd::LogFilter filter;
  if (const char* directives = std::getenv(mcd::kLogFilterEnv)) {
    if (auto parsed = mcd::parse_log_filter(directives)) filter = *parsed;
  }
  mcd::install_daemon_log(std::move(opened.value()), filter);
  mcd::main_log().info("mossyconduit-edge-daemon starting (config: {})", *config_arg);

  const auto log_dir = config.log_dir;
  const auto generations = config.log_generations;
  mcd::Supervisor supervisor(std::move(config), periods);
  try {
    mcd::log_rotation::start(log_dir, generations, periods.rotation_interval);
  } catch (const std::exception& e) {
    write_stderr(fmt::format("Failed to start the log rotation thread: {}\n", e.what()));
    co_return 1;
  }

  // The handlers are in place before the edge is started, so a SIGTERM can never find an edge
  // running without a daemon ready to stop it. They stay installed until the process ends.
  try {
    signals = mcd::install_shutdown_signals(co_await asio::this_coro::executor);
  } catch (const std::exception& e) {
    write_stderr(fmt::format("Failed to install the signal handlers: {}\n", e.what()));
    co_return 1;
  }

  // Whichever finishes first wins; the other is cancelled and has fully unwound before the
  // shutdown below touches the supervisor.
  auto outcome =
      co_await (mcd::wait_for_shutdown(*signals, [&supervisor] { supervisor.request_reload(); }) ||
                supervisor.run());
  if (outcome.index() == 0) {
    mcd::main_log().info("Shutdown signal received");
    co_await supervisor.shutdown();
    mcd::main_log().info("mossyconduit-edge-daemon stopped");
    co_return 0;
  }
  mcd::main_log().error("Supervisor error: {}", std::get<1>(outcome));
  co_await supervisor.shutdown();
  co_return 1;
}

}  // namespace

int main(int argc, char** argv) {
  mcd::ignore_stray_signals();
  mcd::Periods periods;
  if (const char* text = std::getenv(mcd::kTestPeriodsEnv)) {
    auto parsed = mcd::parse_periods(text);
    if (!parsed) {
      write_stderr(fmt::format("Invalid {}: {}\n", mcd::kTestPeriodsEnv, text));
      return 1;
    }
    periods = *parsed;
  }
  std::vector<std::string> args(argv + 1, argv + argc);

  try {
    asio::io_context runtime;
    // Outlives the main task: the handlers must stay until the process ends.
    std::unique_ptr<asio::signal_set> signals;
    auto work = asio::make_work_guard(runtime);
    std::future<int> result =
        asio::co_spawn(runtime, daemon_main(std::move(args), periods, signals), asio::use_future);
    // Two threads drive the runtime; the main thread only waits for the main task.
    std::vector<std::thread> workers;
    for (int i = 0; i < 2; ++i) workers.emplace_back([&runtime] { runtime.run(); });
    int status = 1;
    try {
      status = result.get();
    } catch (const std::exception& e) {
      write_stderr(fmt::format("mossyconduit-edge-daemon: {}\n", e.what()));
    }
    // From here on a late SIGTERM, SIGINT or SIGHUP must neither interrupt nor change the exit
    // status:
    // block both in this thread (the rotation thread blocks them from its start), let the
    // runtime's threads end, and only then let the handlers go.
    mcd::block_runtime_signals();
    runtime.stop();
    for (auto& t : workers) t.join();
    signals.reset();
    return status;
  } catch (const std::exception& e) {
    // The runtime or its threads could not be created; nothing has been started yet.
    write_stderr(fmt::format("mossyconduit-edge-daemon: {}\n", e.what()));
    return 1;
  }
}
