#include "webtransport/byte_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

namespace mce::webtransport {
namespace {

std::vector<std::uint8_t> bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), std::uint8_t{0});
  return v;
}

// A queue keeps memory only while it holds bytes, whichever way they leave it, and the bytes come
// out in order across block boundaries.
TEST(ByteQueue, HoldsBlocksOnlyWhileItHoldsBytes) {
  constexpr std::size_t kBlock = ByteQueue::kBlockSize;
  struct Case {
    const char* name;
    std::size_t appended;
    bool by_read;  // else acknowledged (drop_front)
  };
  for (const Case& c :
       {Case{"short message read", 40, true}, Case{"short message acknowledged", 40, false},
        Case{"exactly one block read", kBlock, true},
        Case{"more than a block acknowledged", kBlock + 300, false},
        Case{"several blocks read", 3 * kBlock + 7, true}}) {
    SCOPED_TRACE(c.name);
    ByteQueue q;
    const auto data = bytes(c.appended);
    q.append(data);
    EXPECT_EQ(q.blocks(), (c.appended + kBlock - 1) / kBlock);
    // All but the last byte: the block holding it stays.
    std::vector<std::uint8_t> out(c.appended - 1);
    if (c.by_read) {
      ASSERT_EQ(q.read(out), out.size());
      EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
    } else {
      q.drop_front(out.size());
    }
    EXPECT_EQ(q.blocks(), 1u);
    EXPECT_EQ(q.size(), 1u);
    std::uint8_t last = 0;
    if (c.by_read) {
      ASSERT_EQ(q.read({&last, 1}), 1u);
      EXPECT_EQ(last, data.back());
    } else {
      q.drop_front(1);
    }
    EXPECT_EQ(q.blocks(), 0u);
    EXPECT_TRUE(q.empty());
    // The queue is usable again after it let its memory go.
    q.append(bytes(3));
    EXPECT_EQ(q.read(out), 3u);
    EXPECT_EQ(q.blocks(), 0u);
  }
}

// Handing the front block over takes exactly its unread bytes; what stays behind, and what is
// appended later, never lands in the block that was handed over.
TEST(ByteQueue, PoppedFrontBlockKeepsItsBytes) {
  constexpr std::size_t kBlock = ByteQueue::kBlockSize;
  struct Case {
    const char* name;
    std::size_t appended;
    std::size_t read_first;
  };
  for (const Case& c : {Case{"short piece, the only block", 1500, 0},
                        Case{"partly read, the only block", 1500, 700},
                        Case{"partly read front of two blocks", kBlock + 900, 60000}}) {
    SCOPED_TRACE(c.name);
    ByteQueue q;
    const auto data = bytes(c.appended);
    q.append(data);
    std::vector<std::uint8_t> out(c.read_first);
    ASSERT_EQ(q.read(out), c.read_first);
    const std::size_t front = std::min(c.appended, kBlock) - c.read_first;
    EXPECT_EQ(q.front_size(), front);
    std::size_t begin = 0, end = 0;
    auto block = q.pop_front_block(&begin, &end);
    ASSERT_TRUE(block);
    ASSERT_EQ(end - begin, front);
    EXPECT_TRUE(std::equal(block.get() + begin, block.get() + end, data.begin() + c.read_first));
    EXPECT_EQ(q.size(), c.appended - c.read_first - front);
    // Appending goes to a fresh block, behind what stayed.
    const std::vector<std::uint8_t> more(100, 0xEE);
    q.append(more);
    EXPECT_TRUE(std::equal(block.get() + begin, block.get() + end, data.begin() + c.read_first));
    std::vector<std::uint8_t> rest(q.size());
    ASSERT_EQ(q.read(rest), rest.size());
    std::vector<std::uint8_t> expected(
        data.begin() + static_cast<std::ptrdiff_t>(c.read_first + front), data.end());
    expected.insert(expected.end(), more.begin(), more.end());
    EXPECT_EQ(rest, expected);
    ByteQueue::give_block(std::move(block));
  }
  ByteQueue empty;
  std::size_t begin = 0, end = 0;
  EXPECT_FALSE(empty.pop_front_block(&begin, &end));
}

}  // namespace
}  // namespace mce::webtransport
