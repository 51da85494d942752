/*
 * Passes chunks between two coroutines, with head_ and tail_ as ever-growing counters whose
 * difference is the fill level. push() and pop() mirror each other: test the ring, announce the
 * wait in parked, test again, then sleep on a timer until the other side clears parked and has it
 * cancelled. finish() lets pop() drain what is left, while close() cuts both sides off at once.
 */
#include "relay/chunk_ring.h"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "relay/on_loop.h"

namespace mce::relay {

namespace {
constexpr int kEndClean = 1;
constexpr int kEndFailed = 2;
}  // namespace

// Cancelling a wait leaves the expiry at its maximum, so the timer can be waited on again without
// being reset.
ChunkRing::Side::Side(const asio::any_io_executor& l)
    : loop(l), timer(l, std::chrono::steady_clock::time_point::max()) {}

std::shared_ptr<ChunkRing> ChunkRing::create(const asio::any_io_executor& producer_loop,
                                             const asio::any_io_executor& consumer_loop) {
  return std::shared_ptr<ChunkRing>(new ChunkRing(producer_loop, consumer_loop));
}

ChunkRing::ChunkRing(const asio::any_io_executor& producer_loop,
                     const asio::any_io_executor& consumer_loop)
    : producer_(producer_loop), consumer_(consumer_loop) {}

ChunkRing::~ChunkRing() = default;

void ChunkRing::wake(Side ChunkRing::*side) {
  // The timer is touched only on its own loop; the ring lives until the wake-up has run there.
  call_on((this->*side).loop,
          [self = shared_from_this(), side] { (self.get()->*side).timer.cancel(); });
}

asio::awaitable<bool> ChunkRing::push(transport::Chunk chunk) {
  const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
  for (;;) {
    if (closed_.load()) co_return false;
    if (tail - head_.load(std::memory_order_acquire) < kSlots) break;
    // Full: announce the wait, then look again, so a pop between the two is not missed (the
    // consumer reads the announcement after moving head_).
    producer_.parked.store(true);
    if (closed_.load() || tail - head_.load() < kSlots) {
      producer_.parked.store(false);
      continue;
    }
    // A wake-up arrives as an aborted wait; ec takes that error instead of a throw, and the loop
    // tests the ring afresh.
    asio::error_code ec;
    co_await producer_.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // With tail 6 and head 2 the ring is full; once head is 3, the chunk goes into slot 6 % 4 = 2,
  // just emptied.
  slots_[tail % kSlots] = std::move(chunk);
  tail_.store(tail + 1);
  if (consumer_.parked.exchange(false)) {
    wakeups_.fetch_add(1, std::memory_order_relaxed);
    wake(&ChunkRing::consumer_);
  }
  co_return true;
}

void ChunkRing::finish(bool clean) {
  end_.store(clean ? kEndClean : kEndFailed);
  if (consumer_.parked.exchange(false)) {
    wakeups_.fetch_add(1, std::memory_order_relaxed);
    wake(&ChunkRing::consumer_);
  }
}

asio::awaitable<ChunkRing::Popped> ChunkRing::pop(transport::Chunk& chunk) {
  const std::uint64_t head = head_.load(std::memory_order_relaxed);
  for (;;) {
    if (closed_.load()) co_return Popped::Closed;
    if (tail_.load(std::memory_order_acquire) != head) break;
    // The end is set after the last push: seen, the ring holds all there ever was.
    if (const int end = end_.load(); end != 0) {
      // A last push and finish() may both land between the two loads above; that chunk must go out
      // before the end is reported.
      if (tail_.load() != head) break;
      co_return end == kEndClean ? Popped::EndClean : Popped::EndFailed;
    }
    consumer_.parked.store(true);
    if (closed_.load() || tail_.load() != head || end_.load() != 0) {
      consumer_.parked.store(false);
      continue;
    }
    asio::error_code ec;
    co_await consumer_.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  chunk = std::move(slots_[head % kSlots]);
  // Stored only after the slot is emptied, as the producer may refill it from here on.
  head_.store(head + 1);
  if (producer_.parked.exchange(false)) {
    wakeups_.fetch_add(1, std::memory_order_relaxed);
    wake(&ChunkRing::producer_);
  }
  co_return Popped::Chunk;
}

void ChunkRing::close() {
  if (closed_.exchange(true)) return;
  producer_.parked.store(false);
  consumer_.parked.store(false);
  wake(&ChunkRing::producer_);
  wake(&ChunkRing::consumer_);
}

}  // namespace mce::relay
