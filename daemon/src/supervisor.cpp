#include "supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "daemon_log.h"
#include "log_file.h"

namespace mcd {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Closes the descriptor when the scope ends.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

constexpr int kPipeBytes = 1024 * 1024;
constexpr std::chrono::seconds kDrainTimeout{2};

bool is_cancellation(const std::system_error& e) {
  return e.code() == asio::error::operation_aborted;
}

}  // namespace

Supervisor::Supervisor(DaemonConfig config, Periods periods)
    : periods_(periods),
      log_max_file_bytes_(config.log_max_file_bytes),
      log_generations_(config.log_generations) {
  ServiceDef def;
  def.program = config.edge_executable;
  def.working_dir = config.home_dir;
  def.log_file = config.log_dir / "edge.log";
  def.name = "mossyconduit-edge";
  ManagedService service;
  service.def = std::move(def);
  services_.push_back(std::move(service));
}

std::optional<std::string> Supervisor::spawn_service(ManagedService& service) {
  const ServiceDef& def = service.def;
  // Opened anew at every start, so a child started after a rotation writes to a new edge.log.
  if (!service.log) {
    auto opened = LiveLog::open(def.log_file.parent_path(), def.log_file.filename().string(),
                                log_max_file_bytes_, log_generations_);
    if (!opened) return opened.error();
    service.log = std::move(opened.value());
  } else if (auto reopened = service.log->reopen(); !reopened) {
    return reopened.error();
  }
  // The child writes into a pipe that the daemon copies into the live log. Both write ends are
  // kept above the standard streams so that the child's dup2 never lands on itself (a daemon
  // started with stdout closed would otherwise hand over fd 1).
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::string(std::strerror(errno));
  const int read_end = ends[0];
  Fd out{ends[1]};
  if (out.fd < 3) {
    Fd low{out.fd};
    out.fd = ::fcntl(low.fd, F_DUPFD_CLOEXEC, 3);
    if (out.fd < 0) {
      ::close(read_end);
      return std::string(std::strerror(errno));
    }
  }
  // Room for bursts while the copier is between reads; a system that allows less keeps its
  // default, which only makes a burst wait sooner.
  (void)::fcntl(out.fd, F_SETPIPE_SZ, kPipeBytes);
  Fd err{::fcntl(out.fd, F_DUPFD_CLOEXEC, 3)};
  if (err.fd < 0) {
    ::close(read_end);
    return std::string(std::strerror(errno));
  }
  // The copier starts before the child: it ends by itself once the pipe's writers are gone,
  // also when the child cannot be started.
  auto pump = OutputPump::start(read_end, service.log);
  if (!pump) return pump.error();
  service.pump = std::move(pump.value());

  SpawnRequest request{def.program, def.args, def.env, def.working_dir, out.fd, err.fd};
  auto child = ChildProcess::spawn(request);
  if (!child) {
    return fmt::format("Failed to spawn {}: {} (binary: {})", def.name, child.error(),
                       def.program.string());
  }
  supervisor_log().info("Spawned {} (PID: {})", def.name, format_pid(child.value().id()));
  service.child.emplace(std::move(child.value()));
  return std::nullopt;
}

asio::awaitable<std::string> Supervisor::run() {
  try {
    for (auto& service : services_) {
      std::error_code ec;
      (void)fs::status(service.def.program, ec);
      if (ec) {
        std::string text =
            fmt::format("{} binary not found: {}", service.def.name, service.def.program.string());
        supervisor_log().error("{}", text);
        co_return text;
      }
      if (auto error = spawn_service(service)) co_return *error;
      supervisor_log().info("{} started", service.def.name);
    }
    supervisor_log().info("All services started successfully");
    auto result = co_await monitor_loop();
    // The loop ends without error only once shutdown has begun, which cannot happen while
    // run is alive; an empty text would still be reported as a failure, never as success.
    co_return result.value_or("monitor loop ended");
  } catch (const std::system_error& e) {
    if (is_cancellation(e)) throw;  // the shutdown signal won: drop this future
    co_return std::string(e.what());
  } catch (const std::exception& e) {
    co_return std::string(e.what());
  }
}

asio::awaitable<std::optional<std::string>> Supervisor::monitor_loop() {
  for (;;) {
    if (shutting_down_) co_return std::nullopt;
    for (auto& service : services_) {
      if (!service.child) continue;
      auto status = service.child->try_wait();
      if (!status) {
        supervisor_log().error("Error checking {} status: {}", service.def.name, status.error());
        continue;
      }
      if (!status.value()) continue;
      supervisor_log().warn("{} exited with status: {}", service.def.name,
                            format_exit_status(*status.value()));
      service.child.reset();
      if (shutting_down_) continue;
      supervisor_log().info("Restarting {} in {}s...", service.def.name,
                            restart_delay_seconds(service.restart_count));
      co_await sleep_for(restart_delay(periods_, service.restart_count));
      if (auto error = spawn_service(service)) co_return error;
      ++service.restart_count;
      service.started_at = Clock::now();
    }
    const auto now = Clock::now();
    for (auto& service : services_) {
      if (service.started_at && now - *service.started_at > periods_.stability_period) {
        service.restart_count = 0;
        service.started_at.reset();
      }
    }
    co_await sleep_for(periods_.monitor_interval);
  }
}

asio::awaitable<void> Supervisor::stop_child(ManagedService& service) {
  ChildProcess& child = *service.child;
  const std::string& name = service.def.name;
  const auto pid = child.id();
  supervisor_log().info("Sending SIGTERM to {} (PID: {})", name, format_pid(pid));
  if (pid) (void)child.kill(SIGTERM);  // a child that is already gone is found below

  // Poll finely: the stop timeout is a bound, the usual case is an edge that ends at once.
  const auto deadline = Clock::now() + periods_.stop_timeout;
  const std::chrono::milliseconds step(20);
  for (;;) {
    auto status = child.try_wait();
    if (!status) {
      supervisor_log().warn("{} wait error: {}", name, status.error());
      break;
    }
    if (status.value()) {
      supervisor_log().info("{} exited: {}", name, format_exit_status(*status.value()));
      break;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      supervisor_log().warn("{} did not exit in time, sending SIGKILL", name);
      if (child.kill(SIGKILL)) {
        for (;;) {
          auto killed = child.try_wait();
          if (!killed || killed.value()) break;
          co_await sleep_for(step);
        }
      }
      break;
    }
    co_await sleep_for(std::min<std::chrono::milliseconds>(
        step, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                  std::chrono::milliseconds(1)));
  }
  service.child.reset();
  // The child's last lines are still in the pipe: let the copier put them into the log before
  // the daemon ends, for a short while only, since a process the child left behind may hold
  // the pipe open for ever.
  if (service.pump) {
    const auto drain_deadline = Clock::now() + kDrainTimeout;
    while (!service.pump->finished() && Clock::now() < drain_deadline) co_await sleep_for(step);
  }
}

asio::awaitable<void> Supervisor::shutdown() {
  shutting_down_ = true;
  supervisor_log().info("Initiating graceful shutdown...");
  for (auto it = services_.rbegin(); it != services_.rend(); ++it) {
    if (!it->child) continue;
    try {
      co_await stop_child(*it);
    } catch (const std::exception& e) {
      // Stopping must always reach its end; a child we could not wait for still gets killed.
      supervisor_log().warn("{} wait error: {}", it->def.name, e.what());
      if (it->child) (void)it->child->kill(SIGKILL);
      it->child.reset();
    }
  }
  supervisor_log().info("All services stopped");
}

}  // namespace mcd
