#include "webtransport/loop_steering.h"

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <linux/filter.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#ifndef SO_ATTACH_REUSEPORT_CBPF
#define SO_ATTACH_REUSEPORT_CBPF 51
#endif

namespace mce::webtransport {
namespace {

std::uint32_t random_word() {
  std::uint32_t w = 0;
  (void)gnutls_rnd(GNUTLS_RND_KEY, &w, sizeof(w));
  return w;
}

std::uint32_t load_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// Where the destination ID starts in the UDP payload: after the first byte of a short header;
// after the first byte, the version and the ID's length byte of a long header.
constexpr std::uint32_t kShortHeaderDcid = 1;
constexpr std::uint32_t kLongHeaderDcid = 6;

}  // namespace

LoopSteering::LoopSteering(std::size_t loops)
    : LoopSteering(loops, random_word(), random_word() | 1u) {}

LoopSteering::LoopSteering(std::size_t loops, std::uint32_t xor_key, std::uint32_t mul_key)
    : loops_(loops == 0 ? 1 : loops), xor_key_(xor_key), mul_key_(mul_key | 1u) {}

std::size_t LoopSteering::loop_of(const std::uint8_t* id, std::size_t len) const {
  if (loops_ == 1 || len < 4) return 0;
  return mix(load_be32(id)) % loops_;
}

Result<void> LoopSteering::attach(int fd) const {
  // A: the ID's first word (big-endian, as loop_of reads it), mixed and taken modulo the loops:
  // the index of the socket in the group. A load past the end of the datagram ends the program
  // with 0 (socket 0), whose loop hands the datagram on if it is not its own.
  const std::array<sock_filter, 10> code = {{
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x80, 2, 0),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kShortHeaderDcid),
      BPF_JUMP(BPF_JMP | BPF_JA, 1, 0, 0),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kLongHeaderDcid),
      BPF_STMT(BPF_ALU | BPF_XOR | BPF_K, xor_key_),
      BPF_STMT(BPF_ALU | BPF_MUL | BPF_K, mul_key_),
      BPF_STMT(BPF_ALU | BPF_RSH | BPF_K, 16),
      BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, static_cast<std::uint32_t>(loops_)),
      BPF_STMT(BPF_RET | BPF_A, 0),
  }};
  sock_fprog prog{static_cast<unsigned short>(code.size()), const_cast<sock_filter*>(code.data())};
  if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof(prog)) != 0) {
    return make_error(
        fmt::format("cannot attach the socket-selection program: {}", std::strerror(errno)));
  }
  return {};
}

bool LoopConnectionIds::generate(ngtcp2_cid& cid, std::size_t len) {
  if (len > NGTCP2_MAX_CIDLEN) return false;
  cid.datalen = len;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid.data, len) != 0) return false;
  if (steering_.loops() == 1) return true;
  if (len < 4) return loop_ == 0;
  // The first word is drawn again until it names this loop: on average `loops` draws, taken a
  // batch of candidates at a time.
  std::array<std::uint8_t, 64> words;
  for (int batch = 0; batch < 64; ++batch) {
    if (gnutls_rnd(GNUTLS_RND_RANDOM, words.data(), words.size()) != 0) return false;
    for (std::size_t off = 0; off < words.size(); off += 4) {
      if (steering_.loop_of(words.data() + off, 4) == loop_) {
        std::memcpy(cid.data, words.data() + off, 4);
        return true;
      }
    }
  }
  return false;
}

}  // namespace mce::webtransport
