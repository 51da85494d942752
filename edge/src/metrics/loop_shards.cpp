// The per-thread shards of the loop counters (LoopMetrics) and their sum for a scrape.
//
// A thread's shard is made the first time the thread counts and is listed in a registry; a scrape
// adds up the listed shards under the registry's lock. When the thread ends, its counts move to
// the registry's retired totals under the same lock, so a scrape never sees a counter go down and
// nothing counted is lost. The lock is taken only there, never on the counting path.

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <vector>

#include "metrics/edge_metrics.h"

namespace mce::metrics {
namespace {

template <typename Enum, std::size_t N>
void add_into(Labeled<CounterTotal, Enum, N>& to, const Labeled<LoopCounter, Enum, N>& from) {
  for (std::size_t i = 0; i < N; ++i) to.metrics[i].total += from.metrics[i].value();
}

void add_into(LoopTotals& to, const LoopMetrics& from) {
  add_into(to.relayed_bytes, from.relayed_bytes);
  to.udp_datagrams_received.total += from.udp_datagrams_received.value();
  to.udp_datagrams_sent.total += from.udp_datagrams_sent.value();
  add_into(to.udp_datagrams_dropped, from.udp_datagrams_dropped);
  to.udp_datagrams_handed_over.total += from.udp_datagrams_handed_over.value();
  to.udp_receive_calls.total += from.udp_receive_calls.value();
  to.udp_receive_turns.total += from.udp_receive_turns.value();
  to.udp_receive_turns_budget_spent.total += from.udp_receive_turns_budget_spent.value();
  to.udp_send_calls.total += from.udp_send_calls.value();
  to.udp_short_datagrams_received.total += from.udp_short_datagrams_received.value();
  to.udp_short_datagrams_sent.total += from.udp_short_datagrams_sent.value();
  to.udp_congestion_marks.total += from.udp_congestion_marks.value();
}

struct Registry {
  std::mutex mutex;
  std::vector<const LoopMetrics*> live;
  LoopTotals retired;
};

// Never destroyed: a thread may end (and retire its shard) after static destructors have run.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

struct ThreadShard {
  LoopMetrics metrics;

  ThreadShard() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.live.push_back(&metrics);
  }
  ~ThreadShard() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    add_into(r.retired, metrics);
    r.live.erase(std::find(r.live.begin(), r.live.end(), &metrics));
  }
  ThreadShard(const ThreadShard&) = delete;
  ThreadShard& operator=(const ThreadShard&) = delete;
};

}  // namespace

LoopMetrics& loop() noexcept {
  thread_local ThreadShard shard;
  return shard.metrics;
}

LoopTotals loop_totals() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  LoopTotals sum = r.retired;
  for (const LoopMetrics* shard : r.live) add_into(sum, *shard);
  return sum;
}

}  // namespace mce::metrics
