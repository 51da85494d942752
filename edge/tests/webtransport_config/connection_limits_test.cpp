#include "webtransport_config/connection_limits.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "log_capture.h"

namespace mce::webtransport_config {
namespace {

using webtransport::AdmissionLimits;
using namespace std::chrono_literals;

TEST(AdmissionLimitsParse, SectionValuesAndErrors) {
  const AdmissionLimits base{.max_ends = 7, .max_pending_sessions = 8, .retry_above_per_second = 9};
  struct Case {
    const char* yaml;
    bool ok;
    std::size_t ends, pending;
    std::uint32_t retry;
  };
  const Case cases[] = {
      {"", true, 7, 8, 9},
      {"DebugLogging:\n  PacketHandler: 1\n", true, 7, 8, 9},
      {"ConnectionLimits:\n", true, 7, 8, 9},
      {"ConnectionLimits:\n  MaxEnds: 100_000\n", true, 100000, 8, 9},
      {"ConnectionLimits:\n  MaxEnds: 50\n  MaxPendingSessions: 5\n  RetryAboveNewPerSecond: 0\n",
       true, 50, 5, 0},
      {"ConnectionLimits:\n  MaxEnds: 0\n", false, 7, 8, 9},
      {"ConnectionLimits:\n  MaxEnds: -3\n", false, 7, 8, 9},
      {"ConnectionLimits:\n  MaxEnds: '50'\n", false, 7, 8, 9},
      {"ConnectionLimits:\n  MaxEnds: lots\n", false, 7, 8, 9},
      {"ConnectionLimits:\n  MaxEnds: 50\n  MaxEnds: 60\n", false, 7, 8, 9},
      {"ConnectionLimits:\n  MaxEnds: 50\n  MaxEnd: 60\n", false, 7, 8, 9},
      {"ConnectionLimits: 5\n", false, 7, 8, 9},
      {"ConnectionLimits: [\n", false, 7, 8, 9},
      {"ConnectionLimits:\n  MaxEnds: 50\n---\nConnectionLimits:\n  MaxEnds: 60\n", false, 7, 8, 9},
      {"- ConnectionLimits\n,\n", false, 7, 8, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto r = parse_admission_limits(c.yaml, base);
    EXPECT_EQ(!r.error.has_value(), c.ok);
    EXPECT_EQ(r.limits.max_ends, c.ends);
    EXPECT_EQ(r.limits.max_pending_sessions, c.pending);
    EXPECT_EQ(r.limits.retry_above_per_second, c.retry);
  }
}

TEST(AdmissionLimitsParse, HandshakeLimits) {
  const AdmissionLimits base{};
  struct Case {
    const char* yaml;
    bool ok;
    std::uint32_t per_source, per_turn;
    std::chrono::milliseconds timeout;
    std::uint32_t half_open = 256;
  };
  const Case cases[] = {
      {"ConnectionLimits:\n  MaxEnds: 5\n", true, 20, 16, 10s},
      {"ConnectionLimits:\n  RetryAboveNewPerSecondPerSource: 0\n  MaxHandshakesPerTurn: 1\n"
       "  HandshakeTimeoutSeconds: 30\n  RetryAboveHalfOpen: 0\n",
       true, 0, 1, 30s, 0},
      {"ConnectionLimits:\n  RetryAboveHalfOpen: -1\n", false, 20, 16, 10s},
      {"ConnectionLimits:\n  RetryAboveNewPerSecondPerSource: 4294967295\n", true, 4294967295u, 16,
       10s},
      {"ConnectionLimits:\n  RetryAboveNewPerSecondPerSource: 4294967296\n", false, 20, 16, 10s},
      {"ConnectionLimits:\n  MaxHandshakesPerTurn: 0\n", false, 20, 16, 10s},
      {"ConnectionLimits:\n  MaxHandshakesPerTurn: 100001\n", false, 20, 16, 10s},
      {"ConnectionLimits:\n  HandshakeTimeoutSeconds: 0\n", false, 20, 16, 10s},
      {"ConnectionLimits:\n  HandshakeTimeoutSeconds: 31\n", false, 20, 16, 10s},
      {"ConnectionLimits:\n  HandshakeTimeoutSeconds: 2.5\n", false, 20, 16, 10s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto r = parse_admission_limits(c.yaml, base);
    EXPECT_EQ(!r.error.has_value(), c.ok);
    EXPECT_EQ(r.limits.retry_above_per_source_per_second, c.per_source);
    EXPECT_EQ(r.limits.max_handshakes_per_turn, c.per_turn);
    EXPECT_EQ(r.limits.handshake_timeout, c.timeout);
    EXPECT_EQ(r.limits.retry_above_half_open, c.half_open);
  }
}

// The file as the edge reads it at start: a file that is missing or whose section is unusable
// leaves the limits the edge would otherwise run with, and the second says so once.
TEST(AdmissionLimitsLoad, FileKeepsCurrentUnlessTheSectionIsUsable) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("wt-limits-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const AdmissionLimits base{.max_ends = 7, .max_pending_sessions = 8};
  struct Case {
    const char* yaml;  // nullptr: no file
    std::size_t ends;
    const char* warning;
  };
  const Case cases[] = {
      {nullptr, 7, ""},
      {"ConnectionLimits:\n  MaxEnds: 50\n", 50, ""},
      {"ConnectionLimits:\n  MaxEnds: 50\n  MaxPendingSessions: 0\n", 7,
       "ConnectionLimits ignored: MaxPendingSessions must be a whole number from 1 to"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml ? c.yaml : "no file");
    const auto file = dir / "mossyconduit-edge.yaml";
    std::filesystem::remove(file);
    if (c.yaml) std::ofstream(file) << c.yaml;
    test::LogCapture log;
    const auto limits = load_admission_limits(file.string(), base);
    EXPECT_EQ(limits.max_ends, c.ends);
    EXPECT_EQ(limits.max_pending_sessions, 8u);
    const std::string text = log.text();
    if (*c.warning) {
      EXPECT_EQ(log.count("[BASE WEBTRANSPORT] [WARN] " + file.string() + ": " + c.warning), 1)
          << text;
    } else {
      EXPECT_EQ(text, "");
    }
  }
  std::filesystem::remove_all(dir);
}

// The hand-over bound is read in KiB and kept in bytes; outside its range the section is refused.
TEST(AdmissionLimitsParse, HandedOverBound) {
  const AdmissionLimits base{};
  struct Case {
    const char* yaml;
    bool ok;
    std::size_t bytes;
  };
  const Case cases[] = {
      {"ConnectionLimits:\n  MaxEnds: 5\n", true, 4096u * 1024},
      {"ConnectionLimits:\n  MaxHandedOverKiB: 64\n", true, 64u * 1024},
      {"ConnectionLimits:\n  MaxHandedOverKiB: 1048576\n", true, 1048576u * 1024},
      {"ConnectionLimits:\n  MaxHandedOverKiB: 63\n", false, 4096u * 1024},
      {"ConnectionLimits:\n  MaxHandedOverKiB: 1048577\n", false, 4096u * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto r = parse_admission_limits(c.yaml, base);
    EXPECT_EQ(!r.error.has_value(), c.ok);
    EXPECT_EQ(r.limits.max_handed_over_bytes, c.bytes);
  }
}

}  // namespace
}  // namespace mce::webtransport_config
