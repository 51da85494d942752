#pragma once
// Which network loop owns a connection ID. With several loops on one UDP port, every ID the edge
// issues names its loop through a keyed function of its first four bytes, so that the kernel can
// deliver a datagram to the owning loop's socket (a classic-BPF program computes the same function
// on the destination ID), and a loop that gets a datagram of another can hand it over.
//
// The function: ((w xor k1) * k2) >> 16, mod the number of loops, where w is the ID's first four
// bytes read big-endian (as the BPF program loads them) and k1, k2 (odd) are random per process.
// An issued ID is otherwise random: it is drawn again until the function names the wanted loop,
// so to an observer without the keys the IDs of one connection, or of one loop, look unrelated.

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/result.h"
#include "webtransport/connection_id_generator.h"

namespace mce::webtransport {

// The most network loops one port is shared by.
inline constexpr std::size_t kMaxLoops = 64;

class LoopSteering {
 public:
  // `loops` in [1, kMaxLoops]; the keys are random for this process.
  explicit LoopSteering(std::size_t loops);
  LoopSteering(std::size_t loops, std::uint32_t xor_key, std::uint32_t mul_key);

  std::size_t loops() const { return loops_; }
  // The loop an ID names (IDs shorter than four bytes name loop 0, as the BPF program, whose
  // loads past the end of the packet return 0, does).
  std::size_t loop_of(const std::uint8_t* id, std::size_t len) const;
  std::size_t loop_of(const ngtcp2_cid& cid) const { return loop_of(cid.data, cid.datalen); }

  // Attaches the program that picks, for each datagram, the socket of the loop its destination
  // ID names, to the SO_REUSEPORT group `fd` belongs to. The group's sockets must have joined it
  // in loop order (socket i bound i-th). Fails where the kernel refuses it; the group then
  // spreads datagrams by address.
  Result<void> attach(int fd) const;

 private:
  std::uint32_t mix(std::uint32_t w) const { return ((w ^ xor_key_) * mul_key_) >> 16; }

  std::size_t loops_;
  std::uint32_t xor_key_;
  std::uint32_t mul_key_;
};

// The generator of one loop: random IDs that name that loop.
class LoopConnectionIds final : public ConnectionIdGenerator {
 public:
  LoopConnectionIds(const LoopSteering& steering, std::size_t loop)
      : steering_(steering), loop_(loop) {}
  bool generate(ngtcp2_cid& cid, std::size_t len) override;

 private:
  LoopSteering steering_;
  std::size_t loop_;
};

}  // namespace mce::webtransport
