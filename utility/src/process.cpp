/*
 * Runs child programs through posix_spawnp and waits for them, in one of two ways. run_captured
 * gives the child no input and collects both output streams through pipes; run_inherited leaves it
 * the utility's own streams and a chosen environment. Both build the argument array with make_argv
 * and reap the child with wait_for, so no zombie remains. Small owner classes release descriptors
 * and spawn settings on early returns.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>

#include "text.h"

extern char** environ;

namespace mcu {
namespace {

// Owns the list of descriptor changes made in the child before the program starts. Callers must
// check ok() before using get().
class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&fa_) == 0; }
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&fa_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }
  bool ok() const { return ok_; }

 private:
  posix_spawn_file_actions_t fa_{};
  bool ok_ = false;
};

// Children start with an empty signal mask and the default action for SIGPIPE plus `reset`;
// other dispositions are inherited as usual (a signal ignored by whoever started the utility
// stays ignored).
class SpawnAttributes {
 public:
  explicit SpawnAttributes(const std::vector<int>& reset = {}) {
    ok_ = posix_spawnattr_init(&attr_) == 0;
    if (!ok_) return;
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    for (int sig : reset) sigaddset(&defaults, sig);
    // The flags are what put the other two settings into effect; without them the mask and the
    // default set would be ignored.
    ok_ = posix_spawnattr_setsigmask(&attr_, &empty) == 0 &&
          posix_spawnattr_setsigdefault(&attr_, &defaults) == 0 &&
          posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  }
  ~SpawnAttributes() {
    if (ok_) posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attr_; }
  bool ok() const { return ok_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Setting -1 makes a second call harmless, so a descriptor can be closed early and the
  // destructor then does nothing.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The array borrows the strings' storage, so program and args must outlive it and stay unchanged.
// The two extra slots hold the program name and the closing null pointer.
std::vector<char*> make_argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

ChildEnd wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return ChildEnd{false, 0};  // cannot happen for our own child
  }
  // An exit with status 3 gives {true, 3}; death by SIGKILL gives {false, 9}.
  if (WIFEXITED(status)) return ChildEnd{true, WEXITSTATUS(status)};
  return ChildEnd{false, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

}  // namespace

Expected<CapturedRun> run_captured(const std::string& program,
                                   const std::vector<std::string>& args) {
  std::array<int, 2> out_pipe{-1, -1};
  std::array<int, 2> err_pipe{-1, -1};
  // Close-on-exec keeps the original pipe ends out of the started program. The copies that dup2
  // makes on 1 and 2 do not carry the flag and stay open.
  if (::pipe2(out_pipe.data(), O_CLOEXEC) != 0) {
    return Expected<CapturedRun>::failure(system_error_text(errno));
  }
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe.data(), O_CLOEXEC) != 0) {
    return Expected<CapturedRun>::failure(system_error_text(errno));
  }
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  FileActions actions;
  SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok()) {
    return Expected<CapturedRun>::failure(system_error_text(ENOMEM));
  }
  // With /dev/null as input, a child that tries to read gets end of file instead of taking the
  // operator's typing.
  if (int rc = posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
      rc != 0) {
    return Expected<CapturedRun>::failure(system_error_text(rc));
  }
  posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), 1);
  posix_spawn_file_actions_adddup2(actions.get(), err_write.get(), 2);

  auto argv = make_argv(program, args);
  pid_t pid = -1;
  if (int rc = posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(),
                            environ);
      rc != 0) {
    return Expected<CapturedRun>::failure(system_error_text(rc));
  }
  // The parent must drop its write ends: while it held them, the reads below would never see end
  // of file and the loop would not finish.
  out_write.reset();
  err_write.reset();

  CapturedRun run;
  std::array<pollfd, 2> fds{pollfd{out_read.get(), POLLIN, 0}, pollfd{err_read.get(), POLLIN, 0}};
  std::array<std::string*, 2> sinks{&run.out, &run.err};
  int open_streams = 2;
  std::array<char, 16384> buffer{};
  // Both pipes are drained together. Reading one to its end first could hang, with the child
  // blocked on the other once that pipe is full.
  while (open_streams > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      const ssize_t n = ::read(fds[k].fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[k].fd = -1;  // poll skips negative descriptors
        --open_streams;
        continue;
      }
      std::string& sink = *sinks[k];
      // Output past the limit is still read but thrown away, so the child does not block on a full
      // pipe. With 100 bytes of room and 500 read, 100 are kept.
      const std::size_t room = kCaptureLimit - sink.size();
      sink.append(buffer.data(), std::min(room, static_cast<std::size_t>(n)));
    }
  }
  // Reaping comes after the draining; waiting first could block for ever on a child stuck writing.
  run.end = wait_for(pid);
  return run;
}

Expected<ChildEnd> run_inherited(const std::string& program, const std::vector<std::string>& args,
                                 const std::vector<std::string>& environment) {
  // Borrows the strings of environment, which stay alive for the whole call.
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  auto argv = make_argv(program, args);

  // Ignore before spawning, so that no Ctrl-C can end the utility between spawn and wait; the
  // child gets back the dispositions the utility itself was started with.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction old_int {};
  struct sigaction old_quit {};
  ::sigaction(SIGINT, &ignore, &old_int);
  ::sigaction(SIGQUIT, &ignore, &old_quit);
  std::vector<int> reset;
  // The ignore set above would otherwise be inherited by the child. A signal that was already
  // ignored beforehand is left out and so stays ignored there.
  if (old_int.sa_handler != SIG_IGN) reset.push_back(SIGINT);
  if (old_quit.sa_handler != SIG_IGN) reset.push_back(SIGQUIT);

  pid_t pid = -1;
  // Stands as the error if the attributes cannot be set up and no spawn is tried.
  int rc = ENOMEM;
  {
    SpawnAttributes attributes(reset);
    if (attributes.ok()) {
      rc = posix_spawnp(&pid, program.c_str(), nullptr, attributes.get(), argv.data(), envp.data());
    }
  }
  ChildEnd end;
  if (rc == 0) end = wait_for(pid);

  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGQUIT, &old_quit, nullptr);
  // Reported only after both signal dispositions are restored, so a failed start leaves the
  // utility's Ctrl-C behaviour as it was.
  if (rc != 0) return Expected<ChildEnd>::failure(system_error_text(rc));
  return end;
}

}  // namespace mcu
