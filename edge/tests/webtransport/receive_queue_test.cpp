#include "webtransport/receive_queue.h"

#include <gtest/gtest.h>

namespace mce::webtransport {
namespace {

using namespace std::chrono_literals;
using Policy = ReceiveQueuePolicy;

TEST(ReceiveQueuePolicy, DeepWhileHandshakesBurstThenShallowAgain) {
  Policy policy;
  auto t = Policy::Clock::now();
  // A trickle of new ends (a few handshakes a second) leaves the queue shallow.
  for (int s = 0; s < 10; ++s) {
    EXPECT_EQ(policy.after_turn(Policy::kBurstPackets / 4, t + std::chrono::seconds(s)), 0);
  }
  EXPECT_FALSE(policy.deep());
  t += 20s;
  // A burst within one second, read over many turns: deepened once, at the turn that makes it.
  int resizes = 0;
  for (std::size_t k = 0; k < Policy::kBurstPackets * 3; k += 8) {
    if (int r = policy.after_turn(8, t + std::chrono::milliseconds(k))) {
      EXPECT_EQ(r, Policy::kDeepBytes);
      ++resizes;
    }
  }
  EXPECT_EQ(resizes, 1);
  EXPECT_TRUE(policy.deep());
  // Relay traffic alone (short headers) right after the burst keeps it deep, as does one more
  // handshake packet later on.
  EXPECT_EQ(policy.after_turn(0, t + 2s), 0);
  EXPECT_EQ(policy.after_turn(1, t + 4s), 0);
  EXPECT_EQ(policy.after_turn(0, t + 4s + Policy::kHold - 1ms), 0);
  // Quiet for the hold time: shallow again, once.
  EXPECT_EQ(policy.after_turn(0, t + 4s + Policy::kHold), Policy::kShallowBytes);
  EXPECT_FALSE(policy.deep());
  EXPECT_EQ(policy.after_turn(0, t + 30s), 0);
}

}  // namespace
}  // namespace mce::webtransport
