#pragma once
// A FIFO of bytes kept in fixed-size blocks whose addresses never move, so that QUIC can keep
// pointing at queued send data until it is acknowledged. Blocks are recycled through a small
// per-thread pool instead of being allocated per packet. A queue holds blocks only while it holds
// bytes: an idle stream costs no block.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace mce::webtransport {

class ByteQueue {
 public:
  static constexpr std::size_t kBlockSize = 64 * 1024;

  ByteQueue() = default;
  ~ByteQueue() { clear(); }
  ByteQueue(const ByteQueue&) = delete;
  ByteQueue& operator=(const ByteQueue&) = delete;

  // Blocks from and back to the per-thread pool (whoever ends up holding a block may give it
  // back; a block freed with delete[] is fine too).
  static std::unique_ptr<std::uint8_t[]> take_block();
  static void give_block(std::unique_ptr<std::uint8_t[]> block);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Blocks held now (each kBlockSize bytes of memory).
  std::size_t blocks() const { return blocks_.size(); }

  void append(std::span<const std::uint8_t> data);
  // Copies up to out.size() bytes from the front and removes them.
  std::size_t read(std::span<std::uint8_t> out);
  // Removes n bytes (n <= size()) from the front.
  void drop_front(std::size_t n);
  // Contiguous pieces starting `skip` bytes after the front, at most max_pieces of them; returns
  // how many were written to `out` (pairs of pointer and length).
  template <typename Vec>
  std::size_t pieces(std::size_t skip, Vec* out, std::size_t max_pieces) const {
    std::size_t n = 0;
    for (const auto& b : blocks_) {
      if (n == max_pieces) break;
      std::size_t len = b.end - b.begin;
      if (skip >= len) {
        skip -= len;
        continue;
      }
      out[n].base = b.data.get() + b.begin + skip;
      out[n].len = len - skip;
      skip = 0;
      ++n;
    }
    return n;
  }
  void clear();

  // Hands the front block over whole when nothing will be appended to it any more (it is full or
  // not the last) and it holds at least min_bytes: its data is [*begin, *end). Returns null
  // otherwise; the queue is then unchanged.
  std::unique_ptr<std::uint8_t[]> take_front_block(std::size_t min_bytes, std::size_t* begin,
                                                   std::size_t* end);
  // Bytes in the front block.
  std::size_t front_size() const {
    return blocks_.empty() ? 0 : blocks_.front().end - blocks_.front().begin;
  }
  // Hands the front block over whatever it holds: its data is [*begin, *end). Later appends go to
  // a fresh block. Returns null when the queue is empty.
  std::unique_ptr<std::uint8_t[]> pop_front_block(std::size_t* begin, std::size_t* end);
  // Appends a block of kBlockSize bytes whose data is [begin, end), without copying it.
  void append_block(std::unique_ptr<std::uint8_t[]> block, std::size_t begin, std::size_t end);

 private:
  struct Block {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  void pop_front();

  // A vector rather than a deque: an empty deque still holds most of a kilobyte, and every stream
  // has two queues. Queues hold few blocks (at most a send window's worth), so removing the front
  // one moves little.
  std::vector<Block> blocks_;
  std::size_t size_ = 0;
};

}  // namespace mce::webtransport
