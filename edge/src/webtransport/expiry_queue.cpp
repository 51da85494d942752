#include "webtransport/expiry_queue.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace mce::webtransport {
ExpiryQueue::Time ExpiryQueue::now() {
  return real_clock().now();
}

ExpiryQueue::ExpiryQueue(asio::io_context& io, const Clock& clock) : clock_(clock), timer_(io) {}

ExpiryQueue::~ExpiryQueue() {
  *alive_ = false;
  for (const Slot& s : heap_) s.entry->index_ = Entry::kNotQueued;
}

void ExpiryQueue::schedule(Entry& e, Time when) {
  e.when_ = when;
  if (e.queued()) {
    heap_[e.index_].when = when;
    place(e.index_);
  } else {
    e.index_ = heap_.size();
    heap_.push_back({when, &e});
    sift_up(e.index_);
  }
  arm();
}

void ExpiryQueue::schedule_lax(Entry& e, Time when) {
  if (when < kNever - kLaxGrain) when = (when + kLaxGrain - 1) / kLaxGrain * kLaxGrain;
  schedule(e, when);
}

void ExpiryQueue::cancel(Entry& e) {
  if (!e.queued()) return;
  remove_at(e.index_);
  // The kernel timer stays armed: if it was armed for this entry, the wake-up finds nothing due
  // and arms for the next one. Reprogramming it here would cost as much for every cancel.
}

void ExpiryQueue::arm() {
  if (heap_.empty() || !clock_.runs_by_itself()) return;
  const Time first = heap_.front().when;
  // Armed no later than the first entry: it stays so (see cancel). Only an earlier first entry
  // reprograms the kernel timer.
  if (first >= armed_) return;
  armed_ = first;
  timer_.expires_at(to_steady(first));
  timer_.async_wait([this, alive = alive_](const asio::error_code& ec) {
    // Aborted: re-armed since, or the queue went away.
    if (ec || !*alive) return;
    on_timer();
  });
}

void ExpiryQueue::on_timer() {
  ++wakeups_;
  armed_ = kNever;
  run_due();
  arm();
}

void ExpiryQueue::run_due() {
  const Time t = clock_.now();
  // Entries fire one at a time, each taken off the heap before it runs: a firing entry may
  // schedule or cancel any entry, its own included, and may end the life of others. An entry
  // that schedules itself as due again waits for the next wake-up rather than running twice here.
  for (std::size_t budget = heap_.size(); budget > 0 && !heap_.empty(); --budget) {
    if (heap_.front().when > t) break;
    Entry* e = heap_.front().entry;
    remove_at(0);
    e->fire_(e->ctx_);
  }
}

void ExpiryQueue::place(std::size_t i) {
  if (i > 0 && heap_[i].when < heap_[(i - 1) / kArity].when) {
    sift_up(i);
  } else {
    sift_down(i);
  }
}

void ExpiryQueue::put(std::size_t i, Slot s) {
  heap_[i] = s;
  s.entry->index_ = i;
}

void ExpiryQueue::sift_up(std::size_t i) {
  const Slot moving = heap_[i];
  while (i > 0) {
    const std::size_t parent = (i - 1) / kArity;
    if (heap_[parent].when <= moving.when) break;
    put(i, heap_[parent]);
    i = parent;
  }
  put(i, moving);
}

void ExpiryQueue::sift_down(std::size_t i) {
  const Slot moving = heap_[i];
  const std::size_t n = heap_.size();
  for (;;) {
    const std::size_t first = kArity * i + 1;
    if (first >= n) break;
    const std::size_t end = std::min(first + kArity, n);
    std::size_t least = first;
    for (std::size_t c = first + 1; c < end; ++c) {
      if (heap_[c].when < heap_[least].when) least = c;
    }
    if (heap_[least].when >= moving.when) break;
    put(i, heap_[least]);
    i = least;
  }
  put(i, moving);
}

void ExpiryQueue::remove_at(std::size_t i) {
  Entry* e = heap_[i].entry;
  const Slot last = heap_.back();
  heap_.pop_back();
  if (i < heap_.size()) {
    put(i, last);
    place(i);
  }
  e->index_ = Entry::kNotQueued;
  e->when_ = kNever;
}

}  // namespace mce::webtransport
