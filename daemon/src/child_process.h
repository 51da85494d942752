// A started child process that the daemon reaps itself. The child is bound to the daemon's
// life: it receives SIGKILL if the daemon dies without stopping it, so no edge keeps running
// unsupervised after a crash or a SIGKILL of the daemon.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "result.h"

namespace mcd {

struct SpawnRequest {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // added to the inherited environment
  std::filesystem::path working_dir;
  int stdout_fd = -1;  // the daemon keeps ownership of both descriptors
  int stderr_fd = -1;
};

// "exit status: 3", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
std::string format_exit_status(int wait_status);

// "Some(4711)" or "None".
std::string format_pid(std::optional<pid_t> pid);

class ChildProcess {
 public:
  // Starts the program; on failure the text is the system's error text.
  static Result<ChildProcess> spawn(const SpawnRequest& request);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() = default;  // dropping the handle does not kill the child

  // The process id while the child has not been reaped.
  std::optional<pid_t> id() const;

  // Asks without blocking whether the child has ended: the raw wait status when it has (the
  // child is then reaped), nothing while it runs, an error text when the query fails.
  Result<std::optional<int>> try_wait();

  // Sends `sig` to the child process alone; false when it could not be sent.
  bool kill(int sig);

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  std::optional<int> status_;
};

}  // namespace mcd
