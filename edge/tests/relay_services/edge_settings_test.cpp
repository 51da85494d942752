#include "relay_services/edge_settings.h"

#include <gtest/gtest.h>

namespace mce::services {
namespace {

TEST(EdgeSettings, EachKeyIsOptionalAndABadFileKeepsTheDefaults) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  const EdgeSettings defaults;
  const struct Case {
    const char* yaml;
    std::uint64_t spool_bytes;
    std::size_t pending;
    std::uint32_t per_second;
  } cases[] = {
      {"", defaults.spool_max_bytes, 256, 1000},
      // One section without the other, among the daemon's keys.
      {"Directory: /opt/x\nSessionLogSpool:\n  MaxSizeMiB: 8\n", 8 * kMiB, 256, 1000},
      {"EndLimits:\n  PendingSessionsPerEnd: 3\n", defaults.spool_max_bytes, 3, 1000},
      {"EndLimits:\n  OpenRequestsPerSecond: 7\nSessionLogSpool:\n  MaxSizeMiB: 1\n", 1 * kMiB, 256,
       7},
      // Out of range or not a number: that value keeps its default, the others are taken.
      {"SessionLogSpool:\n  MaxSizeMiB: 0\nEndLimits:\n  PendingSessionsPerEnd: 5\n",
       defaults.spool_max_bytes, 5, 1000},
      {"EndLimits:\n  PendingSessionsPerEnd: many\n  OpenRequestsPerSecond: 9\n",
       defaults.spool_max_bytes, 256, 9},
      {"EndLimits: 5\n", defaults.spool_max_bytes, 256, 1000},
      // Not one readable document: all defaults.
      {"EndLimits:\n  PendingSessionsPerEnd: 5\n---\nEndLimits:\n  PendingSessionsPerEnd: 6\n",
       defaults.spool_max_bytes, 256, 1000},
      {"- EndLimits\n,\n", defaults.spool_max_bytes, 256, 1000},
      {"EndLimits: [\n", defaults.spool_max_bytes, 256, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    const EdgeSettings s = parse_edge_settings(c.yaml);
    EXPECT_EQ(s.spool_max_bytes, c.spool_bytes);
    EXPECT_EQ(s.end_limits.pending_sessions_per_end, c.pending);
    EXPECT_EQ(s.end_limits.open_requests_per_second, c.per_second);
  }
}

TEST(EdgeSettings, AuthorizationUpdatesPrintsOnlyChangesWhenAskedInWords) {
  const std::pair<const char*, bool> cases[] = {
      {"", false},
      {"DebugLogging:\n  AuthorizationUpdates: changes\n", true},
      {"DebugLogging:\n  BaseWebTransport: 1\n  AuthorizationUpdates: changes\n", true},
      {"DebugLogging:\n  AuthorizationUpdates: all\n", false},
      // Anything else keeps the default: every authorization printed.
      {"DebugLogging:\n  AuthorizationUpdates: Changes\n", false},
      {"DebugLogging:\n  AuthorizationUpdates: [changes]\n", false},
      {"AuthorizationUpdates: changes\n", false},
      {"DebugLogging: changes\n", false},
  };
  for (const auto& [yaml, only_changes] : cases) {
    EXPECT_EQ(parse_edge_settings(yaml).print_only_authorization_changes, only_changes) << yaml;
  }
}

TEST(EdgeSettings, DeadLetterThresholdsKeepTheirDefaultsUnlessValid) {
  using std::chrono::minutes;
  const struct Case {
    const char* yaml;
    std::uint32_t attempts;
    minutes after;
  } cases[] = {
      {"", 10, minutes(60)},
      {"SessionLogSpool:\n  DeadLetterAfterAttempts: 3\n  DeadLetterAfterMinutes: 0\n", 3,
       minutes(0)},
      {"SessionLogSpool:\n  DeadLetterAfterAttempts: 0\n  DeadLetterAfterMinutes: 10080\n", 10,
       minutes(10080)},
      {"SessionLogSpool:\n  DeadLetterAfterAttempts: 1000001\n  DeadLetterAfterMinutes: 10081\n",
       10, minutes(60)},
      {"SessionLogSpool:\n  DeadLetterAfterAttempts: -1\n  DeadLetterAfterMinutes: soon\n", 10,
       minutes(60)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    const EdgeSettings s = parse_edge_settings(c.yaml);
    EXPECT_EQ(s.dead_letter_after_attempts, c.attempts);
    EXPECT_EQ(s.dead_letter_after, c.after);
  }
}

// The bounds on what one end can make the edge hold: each key read into its limit, in its unit;
// a value outside its range keeps the default.
TEST(EdgeSettings, BoundsPerEnd) {
  using std::chrono::seconds;
  const EdgeSettings d;
  EXPECT_EQ(d.end_limits.control_queue_messages, 64u);
  EXPECT_EQ(d.end_limits.control_queue_bytes, 256u * 1024);
  EXPECT_EQ(d.end_limits.control_write_deadline, seconds(10));
  EXPECT_EQ(d.end_limits.open_response_waits_per_end, 256u);
  EXPECT_EQ(d.end_limits.connections_per_end, 16u);
  EXPECT_EQ(d.end_limits.control_log_lines_per_second, 50u);
  EXPECT_EQ(d.end_limits.handshake_log_lines_per_second, 50u);
  EXPECT_EQ(d.request_header_bytes, 64u * 1024);

  const EdgeSettings s = parse_edge_settings(
      "EndLimits:\n  ControlQueueMessages: 3\n  ControlQueueKiB: 2\n"
      "  ControlWriteDeadlineSeconds: 4\n  OpenResponseWaitsPerEnd: 5\n  ConnectionsPerEnd: 6\n"
      "  ControlLogLinesPerSecond: 7\n  RequestHeaderKiB: 8\n  HandshakeLogLinesPerSecond: 9\n");
  EXPECT_EQ(s.end_limits.control_queue_messages, 3u);
  EXPECT_EQ(s.end_limits.control_queue_bytes, 2u * 1024);
  EXPECT_EQ(s.end_limits.control_write_deadline, seconds(4));
  EXPECT_EQ(s.end_limits.open_response_waits_per_end, 5u);
  EXPECT_EQ(s.end_limits.connections_per_end, 6u);
  EXPECT_EQ(s.end_limits.control_log_lines_per_second, 7u);
  EXPECT_EQ(s.end_limits.handshake_log_lines_per_second, 9u);
  EXPECT_EQ(s.request_header_bytes, 8u * 1024);

  const EdgeSettings out = parse_edge_settings(
      "EndLimits:\n  ControlQueueMessages: 0\n  ControlQueueKiB: 1048577\n"
      "  ControlWriteDeadlineSeconds: 3601\n  OpenResponseWaitsPerEnd: 0\n"
      "  ConnectionsPerEnd: 100001\n  ControlLogLinesPerSecond: 0\n  RequestHeaderKiB: 16385\n"
      "  HandshakeLogLinesPerSecond: 0\n");
  EXPECT_EQ(out.end_limits.control_queue_messages, d.end_limits.control_queue_messages);
  EXPECT_EQ(out.end_limits.control_queue_bytes, d.end_limits.control_queue_bytes);
  EXPECT_EQ(out.end_limits.control_write_deadline, d.end_limits.control_write_deadline);
  EXPECT_EQ(out.end_limits.open_response_waits_per_end, d.end_limits.open_response_waits_per_end);
  EXPECT_EQ(out.end_limits.connections_per_end, d.end_limits.connections_per_end);
  EXPECT_EQ(out.end_limits.control_log_lines_per_second, d.end_limits.control_log_lines_per_second);
  EXPECT_EQ(out.end_limits.handshake_log_lines_per_second,
            d.end_limits.handshake_log_lines_per_second);
  EXPECT_EQ(out.request_header_bytes, d.request_header_bytes);
}

}  // namespace
}  // namespace mce::services
