#pragma once
// One relay direction's hand-over between two network loops: a bounded single-producer/
// single-consumer ring of transport chunks. The reading task on the source's loop pushes the
// chunks it takes from the receive half; the writing task on the destination's loop pops them and
// hands them to the send half. A chunk's block travels with its pointer, so no byte is copied on
// the way.
//
// Pushing and popping update one atomic index each. A side that finds the ring full (producer) or
// empty (consumer) announces that it waits and is woken, on its own loop, by the other side's next
// pop or push: so a wake-up crosses loops only when the ring goes from full to not full or from
// empty to not empty, and never while both sides keep up. The ring holds at most kSlots chunks;
// while it is full the reader does not read, so the source's flow control holds its sender back,
// as the send half's bound does when both ends share a loop.

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "transport/transport.h"

namespace mce::relay {

class ChunkRing : public std::enable_shared_from_this<ChunkRing> {
 public:
  // Four chunks of 64 KiB: enough to keep the writer busy while the reader's loop is on other
  // work, little beside the stream windows a channel holds anyway.
  static constexpr std::size_t kSlots = 4;

  static std::shared_ptr<ChunkRing> create(const asio::any_io_executor& producer_loop,
                                           const asio::any_io_executor& consumer_loop);

  // Producer (producer loop only). Waits while the ring is full. False when the ring was closed:
  // the chunk was not taken.
  asio::awaitable<bool> push(transport::Chunk chunk);
  // Producer: no chunk follows. The consumer sees the end after every chunk pushed before, and
  // whether the source ended cleanly.
  void finish(bool clean);

  // What pop() returns besides a chunk.
  enum class Popped { Chunk, EndClean, EndFailed, Closed };
  // Consumer (consumer loop only). Waits while the ring is empty and not ended.
  asio::awaitable<Popped> pop(transport::Chunk& chunk);

  // Either side, or whoever stops the channel, from any thread: neither side takes or hands out
  // another chunk, and both are woken. Chunks still in the ring are dropped with it.
  void close();
  bool closed() const { return closed_.load(); }

  // Wake-ups posted so far from one side to the other (not counting those of close()).
  std::uint64_t wakeups() const { return wakeups_.load(std::memory_order_relaxed); }

  ~ChunkRing();

 private:
  ChunkRing(const asio::any_io_executor& producer_loop, const asio::any_io_executor& consumer_loop);

  // A side's wake-up: a timer of its own loop that only ever expires by being cancelled there.
  struct Side {
    explicit Side(const asio::any_io_executor& loop);
    asio::any_io_executor loop;
    asio::steady_timer timer;
    std::atomic<bool> parked{false};
  };
  void wake(Side ChunkRing::*side);

  std::array<transport::Chunk, kSlots> slots_;
  std::atomic<std::uint64_t> head_{0};  // next slot to pop; written by the consumer
  std::atomic<std::uint64_t> tail_{0};  // next slot to push; written by the producer
  // 0 while chunks may follow, else how the source ended; set after the last push.
  std::atomic<int> end_{0};
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> wakeups_{0};
  Side producer_;
  Side consumer_;
};

}  // namespace mce::relay
