#pragma once
// The edge's own settings in mossyconduit-edge.yaml (beside DebugLogging, which the diagnostic log
// reads): the session-log spool's size bound and the limits per end. Every key is optional; an
// absent, unreadable or out-of-range value keeps its default, and the file may hold the daemon's
// keys too, which are ignored here.
//
//   SessionLogSpool:
//     MaxSizeMiB: 64                 # 1 to 65536
//     DeadLetterAfterAttempts: 10    # 1 to 1000000
//     DeadLetterAfterMinutes: 60     # 0 to 10080
//   EndLimits:
//     PendingSessionsPerEnd: 256     # 1 to 1000000
//     OpenRequestsPerSecond: 1000    # 1 to 1000000
//     ControlQueueMessages: 64       # 1 to 1000000
//     ControlQueueKiB: 256           # 1 to 1048576
//     ControlWriteDeadlineSeconds: 10  # 1 to 3600
//     OpenResponseWaitsPerEnd: 256   # 1 to 1000000
//     ConnectionsPerEnd: 16          # 1 to 100000
//     ControlLogLinesPerSecond: 50   # 1 to 1000000
//     HandshakeLogLinesPerSecond: 50 # 1 to 1000000
//     RequestHeaderKiB: 64           # 1 to 16384
//   Network:
//     NetworkLoops: 4                # 1 to 64; default: the cores the edge may run on (<= 64)
//   DebugLogging:
//     AuthorizationUpdates: all      # all (each authorization at every update) or changes

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "relay/end_limits.h"

namespace mce::services {

struct EdgeSettings {
  std::uint64_t spool_max_bytes = 64ull * 1024 * 1024;
  // A record the Authorization Manager answers with server errors this many times, over at least
  // this long, moves to the dead-letter file.
  std::uint32_t dead_letter_after_attempts = 10;
  std::chrono::milliseconds dead_letter_after{std::chrono::minutes(60)};
  relay::EndLimits end_limits;
  // Header bytes one connection may have buffered on HTTP/3 request streams whose HEADERS are not
  // complete yet (the WebTransport server's QuicSettings::max_request_header_bytes).
  std::size_t request_header_bytes = 64 * 1024;
  // At an update of the channel authorizations, print only the new, changed and removed ones and
  // a summary line, rather than every authorization.
  bool print_only_authorization_changes = false;
  // Network loops, one thread each; absent: one per core the process may run on.
  std::optional<std::size_t> network_loops;
};

EdgeSettings parse_edge_settings(std::string_view yaml_text);
// From the file; a missing file gives the defaults.
EdgeSettings load_edge_settings(const std::filesystem::path& file);

}  // namespace mce::services
