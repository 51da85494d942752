// The ring between two loops on its own, on one loop so that every step is deterministic: order,
// bound, end, close, and that a wake-up goes out only to a side that waits.

#include "relay/chunk_ring.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <optional>

#include "test_util.h"

namespace mce::relay {
namespace {

using test::run;
using test::settle;

// A chunk whose one byte numbers it.
transport::Chunk numbered(std::uint8_t n) {
  transport::Chunk c{std::unique_ptr<std::uint8_t[]>(new std::uint8_t[1]), 0, 1};
  c.block[0] = n;
  return c;
}

struct Pop {
  ChunkRing::Popped popped;
  int number;  // -1 without a chunk
};

asio::awaitable<Pop> pop(ChunkRing& ring) {
  transport::Chunk c;
  const auto popped = co_await ring.pop(c);
  co_return Pop{popped, popped == ChunkRing::Popped::Chunk ? c.block[0] : -1};
}

TEST(ChunkRing, InOrderBoundedAndAWakeUpOnlyForASideThatWaits) {
  asio::io_context io;
  auto ring = ChunkRing::create(io.get_executor(), io.get_executor());
  for (std::uint8_t i = 0; i < ChunkRing::kSlots; ++i) {
    EXPECT_TRUE(run(io, ring->push(numbered(i))));
  }
  EXPECT_EQ(ring->wakeups(), 0u);  // nobody waited

  // Full: the next push waits until a pop makes room, which wakes it once.
  std::optional<bool> pushed;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { pushed = co_await ring->push(numbered(4)); },
      asio::detached);
  settle(io);
  EXPECT_FALSE(pushed);
  Pop first = run(io, pop(*ring));
  EXPECT_EQ(first.number, 0);
  EXPECT_EQ(ring->wakeups(), 1u);
  settle(io);
  EXPECT_EQ(pushed, true);
  for (int expected = 1; expected <= 4; ++expected) EXPECT_EQ(run(io, pop(*ring)).number, expected);
  EXPECT_EQ(ring->wakeups(), 1u);  // the producer was not waiting for these

  // Empty: a pop waits until a push, which wakes it once; the end comes after the chunks.
  std::optional<Pop> waited;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { waited = co_await pop(*ring); }, asio::detached);
  settle(io);
  EXPECT_FALSE(waited);
  EXPECT_TRUE(run(io, ring->push(numbered(5))));
  EXPECT_EQ(ring->wakeups(), 2u);
  settle(io);
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->number, 5);
  EXPECT_TRUE(run(io, ring->push(numbered(6))));
  ring->finish(true);
  EXPECT_EQ(run(io, pop(*ring)).number, 6);
  EXPECT_EQ(run(io, pop(*ring)).popped, ChunkRing::Popped::EndClean);
  EXPECT_EQ(ring->wakeups(), 2u);
}

// A close wakes the side that waits and refuses everything afterwards, chunks still inside too.
TEST(ChunkRing, CloseWakesTheWaitingSideAndEndsBoth) {
  for (const bool producer_waits : {true, false}) {
    SCOPED_TRACE(producer_waits ? "producer waits" : "consumer waits");
    asio::io_context io;
    auto ring = ChunkRing::create(io.get_executor(), io.get_executor());
    if (producer_waits) {
      for (std::uint8_t i = 0; i < ChunkRing::kSlots; ++i) (void)run(io, ring->push(numbered(i)));
    }
    std::optional<bool> pushed;
    std::optional<Pop> popped;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          if (producer_waits) {
            pushed = co_await ring->push(numbered(9));
          } else {
            popped = co_await pop(*ring);
          }
        },
        asio::detached);
    settle(io);
    EXPECT_FALSE(pushed || popped);
    ring->close();
    settle(io);
    if (producer_waits) {
      EXPECT_EQ(pushed, false);
    } else {
      ASSERT_TRUE(popped);
      EXPECT_EQ(popped->popped, ChunkRing::Popped::Closed);
    }
    EXPECT_FALSE(run(io, ring->push(numbered(10))));
    EXPECT_EQ(run(io, pop(*ring)).popped, ChunkRing::Popped::Closed);
  }
}

}  // namespace
}  // namespace mce::relay
