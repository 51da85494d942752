#include "webtransport/admission.h"

#include <gtest/gtest.h>

namespace mce::webtransport {
namespace {

using Verdict = Admission::Verdict;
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

TEST(AdmissionLimitsParse, DefaultSizedToTheMachine) {
  const auto n = default_max_ends();
  EXPECT_GE(n, 1000u);
  EXPECT_LE(n, 100000u);
}

TEST(Admission, LimitsComeBeforeTheRate) {
  Admission a({.max_ends = 3, .max_pending_sessions = 2, .retry_above_per_second = 100});
  const auto t = Admission::Clock::now();
  EXPECT_EQ(a.decide(2, 1, false, t), Verdict::Admit);
  EXPECT_EQ(a.decide(3, 0, false, t), Verdict::RefuseFull);
  EXPECT_EQ(a.decide(3, 0, true, t), Verdict::RefuseFull);
  EXPECT_EQ(a.decide(1, 2, true, t), Verdict::RefusePending);
  EXPECT_EQ(a.refused_full(), 2u);
  EXPECT_EQ(a.refused_pending(), 1u);
}

TEST(Admission, RetryOnlyAboveTheRateAndNeverForValidatedAddresses) {
  Admission a({.max_ends = 1000, .max_pending_sessions = 1000, .retry_above_per_second = 3});
  const auto t = Admission::Clock::now();
  std::vector<Verdict> got;
  for (int i = 0; i < 5; ++i) got.push_back(a.decide(0, 0, false, t + 10ms * i));
  EXPECT_EQ(got, (std::vector<Verdict>{Verdict::Admit, Verdict::Admit, Verdict::Admit,
                                       Verdict::Retry, Verdict::Retry}));
  EXPECT_EQ(a.decide(0, 0, true, t + 60ms), Verdict::Admit);
  // A quiet second later the rate is measured afresh.
  EXPECT_EQ(a.decide(0, 0, false, t + 1100ms), Verdict::Admit);
  EXPECT_EQ(a.retries(), 2u);

  Admission always({.max_ends = 10, .max_pending_sessions = 10, .retry_above_per_second = 0});
  EXPECT_EQ(always.decide(0, 0, false, t), Verdict::Retry);
  EXPECT_EQ(always.decide(0, 0, true, t), Verdict::Admit);
}

}  // namespace
}  // namespace mce::webtransport
