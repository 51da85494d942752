/*
 * Carries out the utility's commands and turns their results into printed text and an exit status.
 * Status asks systemctl for the daemon's state, then reads the edge's sockets, where one JSON
 * document ends when the peer closes the connection. Init reads a line with echo off and hands it
 * to the edge program through the environment. Lower functions return failures as values, and the
 * commands decide what to print. The line reader shares the saved terminal state with a signal
 * handler, so the order in which it sets and clears that state matters.
 */
#include "handlers.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "daemon_control.h"
#include "process.h"
#include "text.h"

extern char** environ;

namespace mcu {
namespace {

constexpr std::string_view kEdgeProgram = "mossyconduit-edge";
constexpr std::string_view kProtectionCodeVariable = "EDGE_PROTECTION_CODE";

// Owns one descriptor and closes it on every return path. Copying is deleted because two owners
// would close the same number twice. A negative descriptor is held but not closed.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Terminal state to put back when a signal ends the utility while echo is off; read by the
// signal handler, so plain globals.
termios g_saved_termios{};
// Tells the handler whether g_saved_termios holds a state worth restoring. It is set before echo
// goes off and cleared after echo is back, so a signal in between finds it set.
volatile sig_atomic_t g_echo_off = 0;
constexpr std::array<int, 4> kRestoringSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Runs in signal context, so it keeps to calls that are allowed there. Raising the signal again
// makes the process end by that signal, which lets a parent shell see the true cause.
extern "C" void restore_terminal_and_die(int sig) {
  if (g_echo_off) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
  // SA_RESETHAND has put back the default action; the signal is delivered again on return.
  ::raise(sig);
}

// Child processes write straight to the shared descriptor and stderr is not buffered, so text
// still held by stdio would appear after theirs.
void flush_stdout() {
  std::fflush(stdout);
}

}  // namespace

Expected<nlohmann::json> fetch_edge_ipc_status(std::string_view socket_path,
                                               std::chrono::milliseconds timeout) {
  using Result = Expected<nlohmann::json>;
  // One deadline covers connecting and reading together, so a peer that sends a byte now and then
  // cannot extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too: the zeroed address must keep at least one zero byte
  // after the copied path as its terminator.
  if (socket_path.size() >= sizeof(address.sun_path)) {
    return Result::failure(system_error_text(ENAMETOOLONG));
  }
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());

  Socket sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return Result::failure(system_error_text(errno));
  // A Unix-domain connect waits only when the listener's backlog is full; bound that wait too.
  timeval tv{};
  // Splits milliseconds into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // errno is saved at once because later calls may overwrite it. A connect that runs into the
    // send timeout reports EAGAIN or EINPROGRESS, which would mean little to the operator, so it
    // gets its own text.
    const int err = errno;
    if (err == EAGAIN || err == EINPROGRESS) {
      return Result::failure(
          fmt::format("no connection to the status socket within {} ms", timeout.count()));
    }
    return Result::failure(system_error_text(err));
  }

  std::string text;
  std::array<char, 4096> buffer{};
  for (;;) {
    // The cast drops fractions, so less than one whole millisecond left counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return Result::failure(
          fmt::format("the edge did not finish its status document within {} ms", timeout.count()));
    }
    pollfd pfd{sock.get(), POLLIN, 0};
    // The extra millisecond makes up for the dropped fraction: with 20.7 ms left, left is 20 and
    // poll waits 21, so a quiet wait ends past the deadline instead of spinning just before it.
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()) + 1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Result::failure(system_error_text(errno));
    }
    if (ready == 0) continue;  // the deadline check above reports it
    const ssize_t n = ::read(sock.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Result::failure(system_error_text(errno));
    }
    // The peer closing the connection is the only end marker. An empty text goes on to the parser,
    // which rejects it.
    if (n == 0) break;
    // Checked before appending, so text never exceeds the limit; a document of exactly 65536 bytes
    // still passes.
    if (text.size() + static_cast<std::size_t>(n) > kStatusDocumentLimit) {
      return Result::failure(
          fmt::format("status document longer than {} bytes", kStatusDocumentLimit));
    }
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }

  return parse_status_document(text);
}

Expected<nlohmann::json> parse_status_document(std::string_view text) {
  // The parser throws on malformed input; catching here keeps the failure a value, so a bad
  // document does not end the whole command.
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Expected<nlohmann::json>::failure(e.what());
  }
}

std::uint64_t status_count(const nlohmann::json& document, const char* member) {
  if (!document.is_object()) return 0;
  const auto it = document.find(member);
  // The parser stores 7 as unsigned, -1 as signed and 2.0 as floating point, so this one test
  // admits only whole counts that fit 64 bits.
  if (it == document.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

PasswordRead read_password_from_tty() {
  termios saved{};
  // Fails when standard input is a pipe or file; the line is then read without touching terminal
  // settings or signal handlers.
  const bool have_terminal = ::tcgetattr(STDIN_FILENO, &saved) == 0;
  std::array<struct sigaction, kRestoringSignals.size()> previous{};
  if (have_terminal) {
    // The order matters: save the state, install the handlers, raise the flag, then switch echo
    // off. With echo off first, a Ctrl-C in the gap would leave the operator's shell without echo.
    g_saved_termios = saved;
    struct sigaction restore {};
    restore.sa_handler = restore_terminal_and_die;
    restore.sa_flags = SA_RESETHAND;
    sigemptyset(&restore.sa_mask);
    for (std::size_t k = 0; k < kRestoringSignals.size(); ++k) {
      ::sigaction(kRestoringSignals[k], &restore, &previous[k]);
    }
    termios quiet = saved;
    // Only ECHO is cleared. Line editing stays as it was, so backspace normally still works while
    // typing.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    g_echo_off = 1;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }

  std::string line;
  bool failed = false;
  bool too_long = false;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (n == 0) break;
    // The newline counts towards the limit: 65535 bytes plus a newline fit, while 65536 bytes plus
    // a newline are too long.
    if (line.size() < kProtectionCodeLimit) {
      line.push_back(c);
    } else {
      too_long = true;  // keep reading to the end of the line, storing nothing more
    }
    if (c == '\n') break;
  }

  if (have_terminal) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    // Undoes the setup in reverse, with echo restored before the flag is cleared and the handlers
    // removed last.
    g_echo_off = 0;
    for (std::size_t k = 0; k < kRestoringSignals.size(); ++k) {
      ::sigaction(kRestoringSignals[k], &previous[k], nullptr);
    }
  }
  std::fputs("\n", stdout);
  flush_stdout();

  if (failed) return PasswordRead{PasswordRead::Outcome::kFailed, {}};
  if (too_long) return PasswordRead{PasswordRead::Outcome::kTooLong, {}};
  // The code travels on as text; bytes that are no text count as a failed read.
  if (!is_valid_utf8(line)) return PasswordRead{PasswordRead::Outcome::kFailed, {}};
  return PasswordRead{PasswordRead::Outcome::kRead, trim(line)};
}

std::string edge_executable_path() {
  std::array<char, 4096> buffer{};
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  // readlink adds no terminator and cuts long results silently. A result that fills the 4095 bytes
  // offered may be cut, so it is treated like a failure and the bare name is left to the search
  // path.
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size() - 1) return std::string(kEdgeProgram);
  const std::string self(buffer.data(), static_cast<std::size_t>(n));
  const auto slash = self.rfind('/');
  if (slash == std::string::npos) return std::string(kEdgeProgram);
  // Keeps the slash: /opt/x/tool gives /opt/x/mossyconduit-edge.
  return self.substr(0, slash + 1) + std::string(kEdgeProgram);
}

std::vector<std::string> registration_environment(const std::vector<std::string>& inherited,
                                                  const std::string& code) {
  const std::string prefix = std::string(kProtectionCodeVariable) + "=";
  std::vector<std::string> env;
  env.reserve(inherited.size() + 1);
  // An exported variable of the same name from the operator's shell must not stand in for the
  // answer just given.
  for (const auto& entry : inherited) {
    // A starts-with test. Because the prefix includes the equals sign, EDGE_PROTECTION_CODE=a is
    // dropped while EDGE_PROTECTION_CODE_2=a is kept.
    if (entry.rfind(prefix, 0) != 0) env.push_back(entry);
  }
  if (!code.empty()) env.push_back(prefix + code);
  return env;
}

// Makes no calls of its own to the daemon or sockets; it only combines results already fetched.
// Ordered JSON keeps the members in the order they are assigned here.
JsonStatus build_json_status(const DaemonStatus& daemon,
                             const Expected<nlohmann::json>& status_document,
                             const Expected<nlohmann::json>& health_document) {
  JsonStatus out;
  nlohmann::ordered_json& doc = out.document;
  doc["daemon"] = {{"state", daemon.state}, {"details", daemon.details}};
  nlohmann::ordered_json edge;
  // Running means that the status socket delivered parseable JSON. It does not depend on the state
  // systemctl gave.
  edge["running"] = status_document.ok();
  if (status_document) {
    edge["active_sessions"] = status_count(status_document.value(), "active_sessions");
    edge["connected_ends"] = status_count(status_document.value(), "connected_ends");
  } else {
    edge["error"] = status_document.error();
  }
  // Readiness only as the edge states it: a document that is not what the edge writes counts as
  // not ready, with the reason.
  bool ready = false;
  nlohmann::ordered_json reasons = nlohmann::ordered_json::array();
  nlohmann::ordered_json checks = nlohmann::ordered_json::object();
  if (!health_document) {
    reasons.push_back("health socket unavailable: " + health_document.error());
  } else {
    const nlohmann::json& h = health_document.value();
    // The contains tests must come first, since indexing a const JSON object with a missing key is
    // undefined.
    const bool well_formed = h.is_object() && h.contains("ready") && h["ready"].is_boolean() &&
                             h.contains("reasons") && h["reasons"].is_array();
    if (!well_formed) {
      reasons.push_back("health document not understood");
    } else {
      ready = h["ready"].get<bool>();
      for (const auto& r : h["reasons"]) {
        // Entries of an unexpected type are skipped one by one here and in the checks below, so
        // one odd entry does not discard the rest.
        if (r.is_string()) reasons.push_back(r.get<std::string>());
      }
      if (h.contains("checks") && h["checks"].is_object()) {
        for (const auto& [name, ok] : h["checks"].items()) {
          if (ok.is_boolean()) checks[name] = ok.get<bool>();
        }
      }
    }
  }
  edge["ready"] = ready;
  edge["checks"] = std::move(checks);
  edge["reasons"] = std::move(reasons);
  doc["edge"] = std::move(edge);
  // Stricter than the edge's ready member: if health says ready but the status socket failed, the
  // document shows ready true and the exit status is still 1.
  out.ready = status_document.ok() && ready;
  return out;
}

int run_status(bool json) {
  const DaemonStatus daemon = get_daemon_status_linux();
  if (json) {
    // A failed fetch is not printed separately; its text goes into the document, so standard
    // output stays a single JSON value.
    const auto document = fetch_edge_ipc_status(kStatusSocketPath);
    const auto health = fetch_edge_ipc_status(kHealthSocketPath);
    const JsonStatus status = build_json_status(daemon, document, health);
    fmt::print(stdout, "{}\n", status.document.dump(2));
    flush_stdout();
    return status.ready ? 0 : 1;
  }
  fmt::print(stdout, "Daemon status: {}\n", daemon.state);
  if (!daemon.details.empty()) fmt::print(stdout, "{}\n", daemon.details);
  flush_stdout();

  auto document = fetch_edge_ipc_status(kStatusSocketPath);
  if (document) {
    fmt::print(stdout, "Active sessions: {}\n", status_count(document.value(), "active_sessions"));
    fmt::print(stdout, "Connected ends: {}\n", status_count(document.value(), "connected_ends"));
    flush_stdout();
    return 0;
  }
  fmt::print(stderr, "Active sessions: <unavailable> ({})\n", document.error());
  struct stat st {};
  // The hint appears only when the socket path cannot be examined. If it exists, the error printed
  // above has to explain the failure alone.
  if (::stat(std::string(kStatusSocketPath).c_str(), &st) != 0) {
    fmt::print(stderr, "  hint: {} does not exist.\n", kStatusSocketPath);
    fmt::print(stderr,
               "        It's created by the service at start. Check that the\n"
               "        systemd unit has 'RuntimeDirectory=mossyconduit-edge' and\n"
               "        check the edge log for bind errors:\n"
               "          grep -i 'status socket' /opt/mossyconduit-edge/logs/edge.log\n");
  }
  return 0;
}

namespace {

int report(const Expected<std::string>& result) {
  if (result) {
    fmt::print(stdout, "{}\n", result.value());
    flush_stdout();
    return 0;
  }
  fmt::print(stderr, "Error: {}\n", result.error());
  return 1;
}

}  // namespace

int run_start() {
  return report(start_daemon_linux());
}

int run_stop() {
  return report(stop_daemon_linux());
}

int run_init(const InitCommand& command) {
  fmt::print(stdout, "Protection code (leave empty if none): ");
  // The prompt has no newline, so without a flush it could stay in the buffer while the read
  // waits.
  flush_stdout();
  const PasswordRead read = read_password_from_tty();
  if (read.outcome == PasswordRead::Outcome::kTooLong) {
    fmt::print(stderr, "Error: protection code longer than {} bytes\n", kProtectionCodeLimit);
    return 1;
  }

  std::vector<std::string> inherited;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) inherited.emplace_back(*e);
  const auto env = registration_environment(inherited, read.code);

  const std::string program = edge_executable_path();
  // Passed as separate arguments with no shell in between, so spaces and quotes in a name arrive
  // unchanged. The protection code is not among them; it travels in env.
  const std::vector<std::string> args{"init",
                                      "--edge-name",
                                      command.edge_name,
                                      "--auth-manager-endpoint",
                                      command.auth_manager_endpoint,
                                      "--edge-address",
                                      command.edge_address,
                                      "--edge-port",
                                      std::to_string(command.edge_port)};
  auto child = run_inherited(program, args, env);
  if (!child) {
    fmt::print(stderr, "Failed to run edge binary: {}\n", child.error());
    return 1;
  }
  return child.value().success() ? 0 : 1;
}

// The edge's readers are the edge's code; the utility shares none of it and asks the edge program,
// which holds all of them, rather than carrying a second reading that could drift.
int run_check_config(const std::string& config_path) {
  std::vector<std::string> inherited;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) inherited.emplace_back(*e);
  auto child =
      run_inherited(edge_executable_path(), {"check-config", "--config", config_path}, inherited);
  if (!child) {
    fmt::print(stderr, "Error: cannot run {}: {}\n", edge_executable_path(), child.error());
    return 1;
  }
  // For a child ended by a signal, code holds the signal number, which must not pass for an exit
  // status: signal 9 would otherwise come out as exit 9.
  if (!child.value().exited) return 1;
  return child.value().code;
}

}  // namespace mcu
