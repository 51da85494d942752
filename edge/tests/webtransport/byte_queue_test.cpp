#include "webtransport/byte_queue.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace mce::webtransport
