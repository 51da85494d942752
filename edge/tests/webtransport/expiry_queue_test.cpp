#include "webtransport/expiry_queue.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <functional>
#include <memory>
#include <vector>

namespace mce::webtransport {
namespace {

constexpr ExpiryQueue::Time kMs = 1'000'000;

// An entry that records when it fired and runs an optional action then.
struct Probe {
  explicit Probe(std::function<void(Probe&)> on_fire = {})
      : action(std::move(on_fire)), entry(&Probe::fire, this) {}
  static void fire(void* ctx) {
    auto* p = static_cast<Probe*>(ctx);
    p->fired.push_back(ExpiryQueue::now());
    if (p->action) p->action(*p);
  }
  std::function<void(Probe&)> action;
  std::vector<ExpiryQueue::Time> fired;
  ExpiryQueue::Entry entry;
};

// Every entry fires once, never before its time, in the order of the times; a cancelled entry
// never fires and one moved earlier or later fires at its new time only.
TEST(ExpiryQueue, FiresEachEntryOnceNoEarlierThanItsTime) {
  asio::io_context io;
  ExpiryQueue q(io);
  std::vector<int> order;
  std::vector<std::unique_ptr<Probe>> probes;
  for (int i = 0; i < 6; ++i) {
    probes.push_back(std::make_unique<Probe>([&order, i](Probe&) { order.push_back(i); }));
  }
  const auto t0 = ExpiryQueue::now();
  std::vector<ExpiryQueue::Time> due = {t0 + 30 * kMs, t0 + 10 * kMs, t0 + 20 * kMs,
                                        t0 + 5 * kMs,  t0 + 15 * kMs, t0 + 25 * kMs};
  for (int i = 0; i < 6; ++i) q.schedule(probes[i]->entry, due[i]);
  q.cancel(probes[2]->entry);  // never fires
  due[3] = t0 + 35 * kMs;      // moved later: not at 5 ms
  q.schedule(probes[3]->entry, due[3]);
  due[0] = t0 + 1 * kMs;  // moved earlier: first
  q.schedule(probes[0]->entry, due[0]);
  EXPECT_EQ(q.size(), 5u);
  io.run();

  EXPECT_EQ(order, (std::vector<int>{0, 1, 4, 5, 3}));
  EXPECT_TRUE(probes[2]->fired.empty());
  for (int i : {0, 1, 3, 4, 5}) {
    ASSERT_EQ(probes[i]->fired.size(), 1u) << i;
    EXPECT_GE(probes[i]->fired[0], due[i]) << i;
    EXPECT_FALSE(probes[i]->entry.queued());
  }
  EXPECT_EQ(q.size(), 0u);
}

// What a firing entry does to the queue: it may schedule itself again, cancel an entry that is
// due in the same wake-up (which then does not fire), and schedule another one.
TEST(ExpiryQueue, FiringEntryMayChangeTheQueue) {
  asio::io_context io;
  ExpiryQueue q(io);
  Probe victim;
  Probe late;
  int rounds = 0;
  Probe repeating([&](Probe& self) {
    if (++rounds < 3) q.schedule(self.entry, ExpiryQueue::now() + 2 * kMs);
  });
  Probe killer([&](Probe&) {
    q.cancel(victim.entry);
    q.schedule(late.entry, ExpiryQueue::now() + 1 * kMs);
  });
  const auto t0 = ExpiryQueue::now();
  // killer and victim are due by the same wake-up; killer is earlier, so it runs first.
  q.schedule(killer.entry, t0 + 3 * kMs);
  q.schedule(victim.entry, t0 + 3 * kMs + 1);
  q.schedule(repeating.entry, t0 + 1 * kMs);
  // Hold the loop up past both, so that they are due in one wake-up.
  while (ExpiryQueue::now() < t0 + 4 * kMs) {
  }
  io.run();
  EXPECT_EQ(killer.fired.size(), 1u);
  EXPECT_TRUE(victim.fired.empty());
  EXPECT_EQ(late.fired.size(), 1u);
  EXPECT_EQ(repeating.fired.size(), 3u);
  EXPECT_EQ(q.size(), 0u);
}

// Lax expiries that fall within one grain of each other share a wake-up, and none fires early.
TEST(ExpiryQueue, LaxExpiriesCloseTogetherShareOneWakeUp) {
  asio::io_context io;
  ExpiryQueue q(io);
  std::vector<std::unique_ptr<Probe>> probes;
  // Start at a grid point so that all of them fall into the same grain.
  const auto t0 = (ExpiryQueue::now() / ExpiryQueue::kLaxGrain + 2) * ExpiryQueue::kLaxGrain;
  std::vector<ExpiryQueue::Time> due;
  for (int i = 0; i < 40; ++i) {
    probes.push_back(std::make_unique<Probe>());
    due.push_back(t0 + 1 + static_cast<ExpiryQueue::Time>(i) * (ExpiryQueue::kLaxGrain / 50));
    q.schedule_lax(probes.back()->entry, due.back());
  }
  io.run();
  for (std::size_t i = 0; i < probes.size(); ++i) {
    ASSERT_EQ(probes[i]->fired.size(), 1u) << i;
    EXPECT_GE(probes[i]->fired[0], due[i]) << i;
  }
  EXPECT_EQ(q.wakeups(), 1u);
}

// A queue that goes away with entries in it leaves them unqueued, so that their owners may still
// cancel them, and its pending wake-up does nothing.
TEST(ExpiryQueue, GoingAwayLeavesEntriesUnqueued) {
  asio::io_context io;
  Probe p;
  {
    ExpiryQueue q(io);
    q.schedule(p.entry, ExpiryQueue::now() + 1 * kMs);
    EXPECT_TRUE(p.entry.queued());
  }
  EXPECT_FALSE(p.entry.queued());
  io.run();
  EXPECT_TRUE(p.fired.empty());
}

// The queue goes away in a handler that runs in the same loop turn as its own timer's, after that
// timer has fired: the wake-up, which asio no longer aborts, must leave the gone queue alone.
TEST(ExpiryQueue, GoingAwayAfterItsTimerFiredIsSafe) {
  asio::io_context io;
  auto q = std::make_unique<ExpiryQueue>(io);
  Probe p;
  const auto due = ExpiryQueue::now() + 2 * kMs;
  asio::steady_timer before(
      io, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(due - 1)));
  before.async_wait([&](const asio::error_code&) { q.reset(); });
  q->schedule(p.entry, due);
  while (ExpiryQueue::now() < due + 1 * kMs) {
  }
  io.run();
  EXPECT_EQ(q, nullptr);
  EXPECT_TRUE(p.fired.empty());
  EXPECT_FALSE(p.entry.queued());
}

}  // namespace
}  // namespace mce::webtransport
