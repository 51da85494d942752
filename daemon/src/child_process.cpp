#include "child_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/close_range.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

extern char** environ;

namespace mcd {

std::string format_exit_status(int wait_status) {
  if (WIFEXITED(wait_status)) return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int sig = WTERMSIG(wait_status);
    std::string text = fmt::format("signal: {}", sig);
    if (const char* abbrev = ::sigabbrev_np(sig)) text += fmt::format(" (SIG{})", abbrev);
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  if (WIFSTOPPED(wait_status))
    return fmt::format("stopped (not terminated) by signal: {}", WSTOPSIG(wait_status));
  return fmt::format("unrecognized wait status: {}", wait_status);
}

std::string format_pid(std::optional<pid_t> pid) {
  return pid ? fmt::format("Some({})", *pid) : std::string("None");
}

namespace {

// Between fork and exec only async-signal-safe calls are allowed: the daemon has other threads
// whose locks (malloc, logging) may be held at the moment of the fork.
[[noreturn]] void exec_child(const SpawnRequest& request, const char* program, char* const* argv,
                             char* const* envp, pid_t parent, int error_fd) {
  auto fail = [error_fd](int err) {
    ssize_t ignored = ::write(error_fd, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  };
  // The edge must not outlive the daemon: if the daemon dies, the kernel kills the edge.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  if (::getppid() != parent) ::_exit(127);  // the daemon died before the line above took hold

  // Start from a clean slate of signal handling: the edge expects the defaults, not what the
  // service manager or the daemon's runtime set up.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl;
  ::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }

  if (::dup2(request.stdout_fd, STDOUT_FILENO) < 0) fail(errno);
  if (::dup2(request.stderr_fd, STDERR_FILENO) < 0) fail(errno);
  // Nothing else of the daemon (its own log, the runtime's descriptors) leaks into the edge.
  ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  if (!request.working_dir.empty() && ::chdir(request.working_dir.c_str()) != 0) fail(errno);
  ::execve(program, argv, envp);
  fail(errno);
  ::_exit(127);
}

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const SpawnRequest& request) {
  if (request.stdout_fd < 3 || request.stderr_fd < 3) {
    return Error{"output descriptors must not be standard streams"};
  }
  // Resolved against the daemon's working directory, where the existence check looked, not
  // against the child's new one.
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::absolute(request.program, ec);
  if (ec) return Error{ec.message()};
  const std::string program_str = program.string();

  std::vector<std::string> arg_storage;
  arg_storage.push_back(request.program.string());
  arg_storage.insert(arg_storage.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_storage;
  for (const auto& [name, value] : request.env) env_storage.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    const std::string_view name(*e, eq ? static_cast<std::size_t>(eq - *e) : std::strlen(*e));
    bool overridden = false;
    for (const auto& [n, v] : request.env) overridden = overridden || n == name;
    if (!overridden) envp.push_back(*e);
  }
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The child reports a failed exec through this pipe; a successful exec closes it unwritten.
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Error{std::strerror(errno)};

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return Error{std::strerror(err)};
  }
  if (pid == 0) {
    ::close(pipe_fds[0]);
    exec_child(request, program_str.c_str(), argv.data(), envp.data(), parent, pipe_fds[1]);
  }
  ::close(pipe_fds[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(pipe_fds[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(pipe_fds[0]);
  if (n > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Error{std::strerror(child_errno)};
  }
  return ChildProcess(pid);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), status_(other.status_) {
  other.status_ = 0;  // a moved-from handle owns no process
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  pid_ = other.pid_;
  status_ = other.status_;
  other.status_ = 0;
  return *this;
}

std::optional<pid_t> ChildProcess::id() const {
  if (status_) return std::nullopt;
  return pid_;
}

Result<std::optional<int>> ChildProcess::try_wait() {
  if (status_) return std::optional<int>(*status_);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Error{std::strerror(errno)};
  if (r == 0) return std::optional<int>();
  status_ = status;
  return std::optional<int>(status);
}

bool ChildProcess::kill(int sig) {
  // A reaped id may already belong to another process.
  if (status_) return false;
  return ::kill(pid_, sig) == 0;
}

}  // namespace mcd
