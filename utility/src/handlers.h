#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"
#include "daemon_control.h"
#include "expected.h"

namespace mcu {

inline constexpr std::string_view kStatusSocketPath =
    "/run/mossyconduit-edge/mossyconduit-edge.sock";

// The edge writes its few dozen bytes and closes at once; these bounds only keep a wedged or
// misbehaving peer from holding the utility for ever or filling its memory.
inline constexpr std::chrono::seconds kStatusTimeout{5};
inline constexpr std::size_t kStatusDocumentLimit = 64 * 1024;

// Connects to the status socket, sends nothing, reads until the edge closes the connection and
// parses the whole text as one JSON value. The failure text is the system's or the parser's.
Expected<nlohmann::json> fetch_edge_ipc_status(std::string_view socket_path,
                                               std::chrono::milliseconds timeout = kStatusTimeout);

// The whole text as one JSON value, or the parser's text.
Expected<nlohmann::json> parse_status_document(std::string_view text);

// A count from the status document: 0 when the member is missing, not a number, negative,
// fractional or out of range, or when the document is not an object.
std::uint64_t status_count(const nlohmann::json& document, const char* member);

// The edge's health socket beside the status socket: {"healthy":true,"ready":...,"checks":{...},
// "reasons":[...]}.
inline constexpr std::string_view kHealthSocketPath =
    "/run/mossyconduit-edge/mossyconduit-edge-health.sock";

// The machine-readable status: what `status` prints, plus the edge's readiness, as one JSON
// object, and whether the edge is running and ready (the exit status of `status --json`).
struct JsonStatus {
  nlohmann::ordered_json document;
  bool ready = false;
};
JsonStatus build_json_status(const DaemonStatus& daemon,
                             const Expected<nlohmann::json>& status_document,
                             const Expected<nlohmann::json>& health_document);

// Lines typed longer than this are refused rather than kept in memory or handed on.
inline constexpr std::size_t kProtectionCodeLimit = 64 * 1024;

struct PasswordRead {
  enum class Outcome { kRead, kFailed, kTooLong };
  Outcome outcome = Outcome::kFailed;
  std::string code;  // trimmed, when read
};

// Reads one line from standard input with terminal echo switched off while typing (when
// standard input is a terminal), restores the terminal and prints the newline the operator's
// own was not echoed as. Reads byte by byte so that nothing after the line is taken from a child
// that inherits standard input.
PasswordRead read_password_from_tty();

// The edge program next to the utility's own executable (links resolved), else the bare name.
std::string edge_executable_path();

// The environment for the registration run: the utility's own, with EDGE_PROTECTION_CODE set
// to `code` when it is not empty and removed otherwise.
std::vector<std::string> registration_environment(const std::vector<std::string>& inherited,
                                                  const std::string& code);

// The commands; each returns the utility's exit status.
// `status`: exit status 0 whatever it finds. `status --json`: 0 only when the edge answers and is
// ready, else 1, so that scripts and probes can rely on it.
int run_status(bool json = false);
int run_start();
int run_stop();
int run_init(const InitCommand& command);
// Runs the edge program's own check of `config_path` on the utility's streams; its exit status
// (0: no problems, 1: problems) is the utility's.
int run_check_config(const std::string& config_path);

}  // namespace mcu
