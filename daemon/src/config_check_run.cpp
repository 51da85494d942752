/*
 * Runs the check as a child whose output goes to an in-memory file, polls for its end from the
 * coroutine, and turns exit status and text into an outcome. The file is read only after the child
 * has ended, so nothing has to drain it meanwhile. An Error means that there is no verdict; a
 * check that ran and failed is an outcome with passed false.
 */
#include "config_check_run.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "child_process.h"

namespace mcd {
namespace {

struct OwnedFd {
  int fd = -1;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

std::vector<std::string> findings_of(std::string_view output) {
  std::vector<std::string> lines;
  while (!output.empty()) {
    const auto end = output.find('\n');
    const std::string_view line = output.substr(0, end);
    if (line == "Effective settings:") break;
    if (!line.empty()) lines.emplace_back(line);
    // The last line may lack a newline. Without this break, end + 1 would wrap to 0, nothing would
    // be removed and the loop would never end.
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

asio::awaitable<Result<ConfigCheckOutcome>> run_edge_config_check(
    const std::filesystem::path& edge_program, const std::filesystem::path& config_path,
    const std::filesystem::path& working_dir, std::chrono::milliseconds timeout) {
  // An anonymous file rather than a pipe: the child can never block on it, and it is read once
  // the child has ended.
  OwnedFd out{::memfd_create("check-config", MFD_CLOEXEC)};
  if (out.fd < 0) co_return Error{fmt::format("memfd_create: {}", std::strerror(errno))};
  // With a standard stream closed, memfd_create can return 0, 1 or 2. F_DUPFD_CLOEXEC takes the
  // lowest free number from 3 up, and low closes the old one even if that fails.
  if (out.fd < 3) {
    OwnedFd low{out.fd};
    out.fd = ::fcntl(low.fd, F_DUPFD_CLOEXEC, 3);
    if (out.fd < 0) co_return Error{fmt::format("fcntl: {}", std::strerror(errno))};
  }
  SpawnRequest request{edge_program, {"check-config", "--config", config_path.string()},
                       {},           working_dir,
                       out.fd,       out.fd};
  auto child = ChildProcess::spawn(request);
  if (!child) {
    co_return Error{fmt::format("cannot run {}: {}", edge_program.string(), child.error())};
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    // Asked before the deadline is tested, so a check that has just ended still counts.
    auto ended = child.value().try_wait();
    if (!ended) co_return Error{ended.error()};
    if (ended.value()) {
      status = *ended.value();
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)child.value().kill(SIGKILL);
      // SIGKILL does not end the child at once, so polling goes on until it is gone or waiting
      // fails.
      while (true) {
        auto killed = child.value().try_wait();
        if (!killed || killed.value()) break;
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(asio::use_awaitable);
      }
      co_return Error{
          fmt::format("the check did not finish within {} s",
                      std::chrono::duration_cast<std::chrono::seconds>(timeout).count())};
    }
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
  }

  std::string output;
  char buf[8192];
  off_t offset = 0;
  while (output.size() < kCheckOutputLimit) {
    // The child's writes move the file offset it shares with this descriptor; pread takes its own
    // offset and so starts at byte 0.
    const ssize_t n = ::pread(out.fd, buf, sizeof buf, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<std::size_t>(n));
    offset += n;
  }
  ConfigCheckOutcome outcome;
  outcome.passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  outcome.findings = findings_of(output);
  // A failure without any text, such as death by a signal, still gives the caller one line to
  // show.
  if (!outcome.passed && outcome.findings.empty()) {
    outcome.findings.push_back(fmt::format("the check ended with {}", format_exit_status(status)));
  }
  co_return outcome;
}

}  // namespace mcd
