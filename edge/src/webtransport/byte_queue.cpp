#include "webtransport/byte_queue.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace mce::webtransport {
namespace {
// Enough spare blocks for a few busy streams; beyond that memory goes back to the allocator.
constexpr std::size_t kMaxPooledBlocks = 256;
thread_local std::vector<std::unique_ptr<std::uint8_t[]>> g_pool;
}  // namespace

std::unique_ptr<std::uint8_t[]> ByteQueue::take_block() {
  if (!g_pool.empty()) {
    auto b = std::move(g_pool.back());
    g_pool.pop_back();
    return b;
  }
  return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[kBlockSize]);
}

void ByteQueue::give_block(std::unique_ptr<std::uint8_t[]> block) {
  if (g_pool.size() < kMaxPooledBlocks) g_pool.push_back(std::move(block));
}

void ByteQueue::append(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    if (blocks_.empty() || blocks_.back().end == kBlockSize) {
      blocks_.push_back(Block{take_block(), 0, 0});
    }
    Block& b = blocks_.back();
    std::size_t take = std::min(data.size(), kBlockSize - b.end);
    std::memcpy(b.data.get() + b.end, data.data(), take);
    b.end += take;
    size_ += take;
    data = data.subspan(take);
  }
}

std::size_t ByteQueue::read(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size() && size_ > 0) {
    Block& b = blocks_.front();
    std::size_t take = std::min(out.size() - done, b.end - b.begin);
    std::memcpy(out.data() + done, b.data.get() + b.begin, take);
    done += take;
    b.begin += take;
    size_ -= take;
    if (b.begin == b.end) {
      // Drained blocks go back at once, the last one too: most streams sit idle between short
      // messages, and a block held by each of them would cost the memory of an idle end many
      // times over.
      give_block(std::move(b.data));
      pop_front();
    }
  }
  return done;
}

void ByteQueue::drop_front(std::size_t n) {
  while (n > 0 && !blocks_.empty()) {
    Block& b = blocks_.front();
    std::size_t take = std::min(n, b.end - b.begin);
    b.begin += take;
    size_ -= take;
    n -= take;
    // Send data: acknowledged bytes are never pointed at again, so a block whose bytes are all
    // acknowledged is recycled even when it is the last one (later appends take a fresh block).
    if (b.begin == b.end) {
      give_block(std::move(b.data));
      pop_front();
    }
  }
}

std::unique_ptr<std::uint8_t[]> ByteQueue::take_front_block(std::size_t min_bytes,
                                                            std::size_t* begin, std::size_t* end) {
  if (blocks_.empty()) return nullptr;
  Block& b = blocks_.front();
  const std::size_t len = b.end - b.begin;
  if (len < min_bytes || len == 0 || (blocks_.size() == 1 && b.end < kBlockSize)) return nullptr;
  *begin = b.begin;
  *end = b.end;
  auto data = std::move(b.data);
  pop_front();
  size_ -= len;
  return data;
}

std::unique_ptr<std::uint8_t[]> ByteQueue::pop_front_block(std::size_t* begin, std::size_t* end) {
  if (blocks_.empty()) return nullptr;
  Block& b = blocks_.front();
  *begin = b.begin;
  *end = b.end;
  size_ -= b.end - b.begin;
  auto data = std::move(b.data);
  pop_front();
  return data;
}

void ByteQueue::append_block(std::unique_ptr<std::uint8_t[]> block, std::size_t begin,
                             std::size_t end) {
  if (begin == end) {
    give_block(std::move(block));
    return;
  }
  // A later append may fill the block's free tail: that is behind every byte queued so far, so
  // nothing QUIC points at moves.
  blocks_.push_back(Block{std::move(block), begin, end});
  size_ += end - begin;
}

void ByteQueue::pop_front() {
  blocks_.erase(blocks_.begin());
  // An empty queue holds no memory at all.
  if (blocks_.empty()) std::vector<Block>().swap(blocks_);
}

void ByteQueue::clear() {
  for (auto& b : blocks_) give_block(std::move(b.data));
  std::vector<Block>().swap(blocks_);
  size_ = 0;
}

}  // namespace mce::webtransport
