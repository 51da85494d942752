#include "periods.h"

#include <gtest/gtest.h>

namespace mcd {
namespace {

using std::chrono::milliseconds;

TEST(Periods, ShippedDefaultsAreTheDocumentedOnes) {
  const Periods p;
  EXPECT_EQ(p.monitor_interval, std::chrono::seconds(2));
  EXPECT_EQ(p.restart_unit, std::chrono::seconds(1));
  EXPECT_EQ(p.stability_period, std::chrono::seconds(300));
  EXPECT_EQ(p.stop_timeout, std::chrono::seconds(10));
  EXPECT_EQ(p.rotation_interval, std::chrono::seconds(86400));
  // Restart delays 1, 2, 4, 8, then 16 s for every later restart.
  const std::vector<std::chrono::seconds> delays = {
      std::chrono::seconds(1), std::chrono::seconds(2),  std::chrono::seconds(4),
      std::chrono::seconds(8), std::chrono::seconds(16), std::chrono::seconds(16),
      std::chrono::seconds(16)};
  for (unsigned k = 0; k < delays.size(); ++k) {
    EXPECT_EQ(restart_delay(p, k), delays[k]) << k;
    EXPECT_EQ(std::chrono::seconds(restart_delay_seconds(k)), delays[k]) << k;
  }
  EXPECT_EQ(restart_delay(p, 4000000000u), std::chrono::seconds(16));
}

TEST(Periods, OverrideTextReplacesOnlyTheNamedPeriods) {
  auto p =
      parse_periods("monitor=100,restart_unit=50,stop_timeout=700,rotation=300,stability=1500");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->monitor_interval, milliseconds(100));
  EXPECT_EQ(p->restart_unit, milliseconds(50));
  EXPECT_EQ(p->stability_period, milliseconds(1500));
  EXPECT_EQ(p->stop_timeout, milliseconds(700));
  EXPECT_EQ(p->rotation_interval, milliseconds(300));
  EXPECT_EQ(restart_delay(*p, 3), milliseconds(400));

  auto partial = parse_periods("stop_timeout=1000");
  ASSERT_TRUE(partial);
  Periods expected;
  expected.stop_timeout = milliseconds(1000);
  EXPECT_EQ(*partial, expected);
  EXPECT_EQ(parse_periods(""), Periods{});

  for (const char* bad : {"monitor", "monitor=", "monitor=-1", "monitor=1s", "speed=3", "=4"}) {
    EXPECT_FALSE(parse_periods(bad)) << bad;
  }
}

}  // namespace
}  // namespace mcd
