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

}  // namespace
}  // namespace mce::services
