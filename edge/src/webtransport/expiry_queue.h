#pragma once
// The expiries of every connection of one endpoint behind a single kernel timer.
//
// An idle connection still wakes up every few seconds (keep-alive, idle time-out, delayed
// acknowledgements, loss timers). With one asio timer per connection each of those costs a trip
// through asio's timer heap and often a reprogramming of the kernel timer, and ten thousand
// connections mean ten thousand timers in that heap. Here the connections' expiries sit in one
// binary min-heap of their own; the one asio timer is armed for the earliest, and when it fires
// every entry that is due runs in the same wake-up.
//
// Expiries that are not urgent (schedule_lax: seconds away, such as the keep-alive and the idle
// time-out) are rounded up to a common grid of kLaxGrain, so that those of many connections that
// fall close together share one wake-up instead of each taking its own.
//
// Single-threaded: everything runs on the endpoint's event loop. An Entry must be cancelled
// before it is destroyed; the queue must outlive every entry queued in it.

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "webtransport/clock.h"

namespace mce::webtransport {

class ExpiryQueue {
 public:
  // Nanoseconds on the steady clock (the timestamps ngtcp2 works with).
  using Time = std::uint64_t;
  static constexpr Time kNever = std::numeric_limits<Time>::max();
  // The grid lax expiries are rounded up to: the most they run late.
  static constexpr Time kLaxGrain = 16'000'000;

  class Entry {
   public:
    // `fire(ctx)` runs when the entry is due; the entry is no longer queued by then and may be
    // scheduled again from there.
    Entry(void (*fire)(void* ctx), void* ctx) : fire_(fire), ctx_(ctx) {}
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    bool queued() const { return index_ != kNotQueued; }
    // When it is due (kNever when not queued).
    Time when() const { return queued() ? when_ : kNever; }

   private:
    friend class ExpiryQueue;
    static constexpr std::size_t kNotQueued = std::numeric_limits<std::size_t>::max();
    void (*fire_)(void*);
    void* ctx_;
    Time when_ = kNever;
    std::size_t index_ = kNotQueued;
  };

  // Entries come due on `clock`. On a clock that does not run by itself no kernel timer is armed:
  // whoever moves the clock calls run_due().
  explicit ExpiryQueue(asio::io_context& io, const Clock& clock = real_clock());
  ~ExpiryQueue();
  ExpiryQueue(const ExpiryQueue&) = delete;
  ExpiryQueue& operator=(const ExpiryQueue&) = delete;

  // Queues the entry (or moves it) to fire at `when`, and no earlier.
  void schedule(Entry& e, Time when);
  // As schedule, but `when` is rounded up to the next multiple of kLaxGrain.
  void schedule_lax(Entry& e, Time when);
  void cancel(Entry& e);

  std::size_t size() const { return heap_.size(); }
  // The earliest queued time (kNever when nothing is queued).
  Time next() const { return heap_.empty() ? kNever : heap_.front().when; }
  // Fires every entry due by the clock's now.
  void run_due();
  const Clock& clock() const { return clock_; }
  // Wake-ups of the kernel timer so far (for tests and profiles).
  std::uint64_t wakeups() const { return wakeups_; }

  // The steady clock's now.
  static Time now();

 private:
  void on_timer();
  void arm();
  void place(std::size_t i);
  void sift_up(std::size_t i);
  void sift_down(std::size_t i);
  void remove_at(std::size_t i);

  // A 4-ary min-heap. The times sit in the heap itself, beside the entries: ordering it reads
  // only this array, not the entries scattered over the connections (with thousands of
  // connections those reads were cache misses at every level).
  struct Slot {
    Time when;
    Entry* entry;
  };
  static constexpr std::size_t kArity = 4;
  void put(std::size_t i, Slot s);

  const Clock& clock_;
  asio::steady_timer timer_;
  std::vector<Slot> heap_;
  // What the kernel timer is armed for (kNever: not armed).
  Time armed_ = kNever;
  // False once the queue is gone. A wake-up whose timer had already fired when the queue was
  // destroyed still runs (asio does not abort a completed wait), and must not touch it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::uint64_t wakeups_ = 0;
};

}  // namespace mce::webtransport
