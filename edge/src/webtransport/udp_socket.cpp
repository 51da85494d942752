#include "webtransport/udp_socket.h"

#include <linux/sock_diag.h>
#include <netinet/ip.h>
#include <netinet/udp.h>

#include <algorithm>
#include <asio/post.hpp>
#include <cerrno>
#include <cstring>

#include "metrics/edge_metrics.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace mce::webtransport {
namespace {

constexpr std::size_t kRxBufSize = 65536;
// Work per loop turn: after this many bytes (or receive calls) the endpoint writes what the batch
// asked for and lets the rest of the loop run (relay tasks, other connections' writes) before it
// reads on. A small message then waits behind at most one batch, not behind everything queued.
constexpr std::size_t kMaxBytesPerTurn = 256 * 1024;
constexpr int kMaxReceivesPerTurn = 32;
constexpr int kSendBuffer = 4 * 1024 * 1024;
// Datagrams shorter than this are counted apart: ACK-only and other small control packets.
constexpr std::size_t kShortDatagram = 128;
// A loop that cannot keep up would otherwise learn of it from the kernel's drops, and its senders
// from the losses: every lost packet is sent again, and a small message waits behind the
// retransmissions. Instead, while the receive queue holds more than this share of its bound after
// a turn that ran out of budget, the next turn takes the ECN-capable datagrams it reads as marked
// "congestion experienced" (as a router with a standing queue would), and the ends' congestion
// control slows down before the queue overflows. Half leaves the other half for the packets the
// senders send in the round trip before they react; a quarter kept the queue shorter still but
// cost a quarter of the bulk throughput (bench/results/2026-12-16-congestion-marks.md).
constexpr std::uint32_t kCongestionMarkShareDivisor = 2;

bool is_v4_mapped(const sockaddr* sa) {
  if (sa->sa_family != AF_INET6) return false;
  return IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
}

}  // namespace

UdpSocket::UdpSocket(asio::io_context& io, asio::ip::udp::socket socket)
    : io_(io), socket_(std::move(socket)), rxbuf_(kRxBufSize) {
  socket_.non_blocking(true);
  int fd = socket_.native_handle();
  int on = 1;
  int family = socket_.local_endpoint().protocol().family();
  if (family == AF_INET6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on));
    setsockopt(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof(on));
  }
  setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
  setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof(on));
  setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof(on));
  set_receive_queue(ReceiveQueuePolicy::kShallowBytes);
  // Room for our own bursts (a GSO batch per connection); the kernel caps it at its maximum.
  int sndbuf = kSendBuffer;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
  local_addrlen_ = sizeof(local_addr_);
  getsockname(fd, reinterpret_cast<sockaddr*>(&local_addr_), &local_addrlen_);
}

UdpSocket::~UdpSocket() {
  *alive_ = false;
}

std::uint16_t UdpSocket::local_port() const {
  return socket_.local_endpoint().port();
}

void UdpSocket::start(DatagramHandler& handler) {
  handler_ = &handler;
  arm_read();
}

void UdpSocket::stop() {
  stopped_ = true;
  *alive_ = false;
  asio::error_code ec;
  socket_.cancel(ec);
}

void UdpSocket::set_receive_queue(int bytes) {
  // The kernel caps SO_RCVBUF at net.core.rmem_max; a process allowed to (CAP_NET_ADMIN) passes
  // the deep queue's size past that cap, as a burst of handshakes needs it whole.
  int fd = socket_.native_handle();
  if (bytes > ReceiveQueuePolicy::kShallowBytes &&
      setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) == 0) {
    return;
  }
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
}

bool UdpSocket::queue_backed_up() {
  std::uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof(info);
  if (getsockopt(socket_.native_handle(), SOL_SOCKET, SO_MEMINFO, info, &len) != 0 ||
      len < sizeof(std::uint32_t) * (SK_MEMINFO_RCVBUF + 1)) {
    return false;
  }
  return info[SK_MEMINFO_RMEM_ALLOC] >= info[SK_MEMINFO_RCVBUF] / kCongestionMarkShareDivisor;
}

void UdpSocket::arm_read() {
  if (stopped_) return;
  socket_.async_wait(asio::ip::udp::socket::wait_read,
                     [this, alive = alive_](const asio::error_code& ec) {
                       if (!*alive || ec) return;
                       on_readable();
                     });
}

void UdpSocket::on_readable() {
  int fd = socket_.native_handle();
  std::size_t bytes = 0;
  std::size_t long_headers = 0;
  bool drained = false;
  // The calling loop's shard, looked up once per turn rather than once per datagram.
  metrics::LoopMetrics& counters = metrics::loop();
  handler_->begin_turn();
  for (int i = 0; i < kMaxReceivesPerTurn && bytes < kMaxBytesPerTurn && handler_->more_this_turn();
       ++i) {
    sockaddr_storage remote{};
    iovec iov{rxbuf_.data(), rxbuf_.size()};
    alignas(cmsghdr) std::uint8_t control[256];
    msghdr msg{};
    msg.msg_name = &remote;
    msg.msg_namelen = sizeof(remote);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      drained = true;  // EAGAIN or an error reported for an earlier send: wait for more
      break;
    }
    bytes += static_cast<std::size_t>(n);
    counters.udp_receive_calls.inc();
    sockaddr_storage local = local_addr_;
    socklen_t local_len = local_addrlen_;
    ngtcp2_pkt_info pi{};
    std::size_t gro = 0;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo info;
        std::memcpy(&info, CMSG_DATA(cm), sizeof(info));
        if (local.ss_family == AF_INET6) {
          reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr = info.ipi6_addr;
        }
      } else if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(cm), sizeof(info));
        if (local.ss_family == AF_INET) {
          reinterpret_cast<sockaddr_in*>(&local)->sin_addr = info.ipi_addr;
        }
      } else if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_TCLASS) {
        int tclass = 0;
        std::memcpy(&tclass, CMSG_DATA(cm), sizeof(tclass));
        pi.ecn = static_cast<std::uint8_t>(tclass & 0x3);
      } else if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_TOS) {
        std::uint8_t tos = 0;
        std::memcpy(&tos, CMSG_DATA(cm), sizeof(tos));
        pi.ecn = tos & 0x3;
      } else if (cm->cmsg_level == IPPROTO_UDP && cm->cmsg_type == UDP_GRO) {
        int seg = 0;
        std::memcpy(&seg, CMSG_DATA(cm), sizeof(seg));
        gro = static_cast<std::size_t>(seg);
      }
    }
    ngtcp2_path path{};
    path.local.addr = reinterpret_cast<sockaddr*>(&local);
    path.local.addrlen = local_len;
    path.remote.addr = reinterpret_cast<sockaddr*>(&remote);
    path.remote.addrlen = msg.msg_namelen;
    std::size_t total = static_cast<std::size_t>(n);
    std::size_t seg = gro ? gro : total;
    const std::size_t datagrams = seg ? (total + seg - 1) / seg : 1;
    counters.udp_datagrams_received.inc(datagrams);
    // Only datagrams their sender marked ECN-capable may carry the mark: a peer counts the marks
    // against what it sent capable, and one that got more would stop using ECN.
    if (mark_congestion_ && (pi.ecn == NGTCP2_ECN_ECT_0 || pi.ecn == NGTCP2_ECN_ECT_1)) {
      pi.ecn = NGTCP2_ECN_CE;
      counters.udp_congestion_marks.inc(datagrams);
    }
    for (std::size_t off = 0; off < total && !stopped_; off += seg) {
      if (rxbuf_[off] & 0x80) ++long_headers;
      const std::size_t len = std::min(seg, total - off);
      if (len < kShortDatagram) counters.udp_short_datagrams_received.inc();
      handler_->on_datagram(path, pi, rxbuf_.data() + off, len);
    }
    if (stopped_) return;
  }
  handler_->end_turn();
  counters.udp_receive_turns.inc();
  // The clock is read only in turns with handshake traffic, or while the queue is deep.
  if (long_headers > 0 || receive_queue_.deep()) {
    if (int resize = receive_queue_.after_turn(long_headers, ReceiveQueuePolicy::Clock::now())) {
      set_receive_queue(resize);
    }
  }
  if (drained) {
    mark_congestion_ = false;
    arm_read();
    return;
  }
  counters.udp_receive_turns_budget_spent.inc();
  mark_congestion_ = queue_backed_up();
  // More is queued: read on after the handlers that are ready now, behind them in the queue.
  asio::post(io_, [this, alive = alive_] {
    if (*alive && !stopped_) on_readable();
  });
}

Endpoint::SendResult UdpSocket::send_packets(const ngtcp2_path& path, std::uint8_t ecn,
                                             const std::uint8_t* data, std::size_t len,
                                             std::size_t gso_size) {
  metrics::LoopMetrics& counters = metrics::loop();
  int fd = socket_.native_handle();
  auto send_one = [&](const std::uint8_t* p, std::size_t l, std::size_t seg) -> int {
    iovec iov{const_cast<std::uint8_t*>(p), l};
    alignas(cmsghdr) std::uint8_t control[64] = {};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(path.remote.addr);
    msg.msg_namelen = path.remote.addrlen;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    std::size_t controllen = 0;
    cmsghdr* cm = reinterpret_cast<cmsghdr*>(control);
    bool v4 = path.remote.addr->sa_family == AF_INET || is_v4_mapped(path.remote.addr);
    if (v4) {
      cm->cmsg_level = IPPROTO_IP;
      cm->cmsg_type = IP_TOS;
      cm->cmsg_len = CMSG_LEN(sizeof(int));
      int tos = ecn;
      std::memcpy(CMSG_DATA(cm), &tos, sizeof(tos));
    } else {
      cm->cmsg_level = IPPROTO_IPV6;
      cm->cmsg_type = IPV6_TCLASS;
      cm->cmsg_len = CMSG_LEN(sizeof(int));
      int tclass = ecn;
      std::memcpy(CMSG_DATA(cm), &tclass, sizeof(tclass));
    }
    controllen += CMSG_SPACE(sizeof(int));
    if (seg && seg < l) {
      cmsghdr* g = reinterpret_cast<cmsghdr*>(control + controllen);
      g->cmsg_level = IPPROTO_UDP;
      g->cmsg_type = UDP_SEGMENT;
      g->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      std::uint16_t s = static_cast<std::uint16_t>(seg);
      std::memcpy(CMSG_DATA(g), &s, sizeof(s));
      controllen += CMSG_SPACE(sizeof(std::uint16_t));
    }
    msg.msg_controllen = controllen;
    ssize_t n;
    do {
      n = sendmsg(fd, &msg, 0);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? errno : 0;
  };

  if (gso_ok_ || gso_size >= len) {
    int err = send_one(data, len, gso_size);
    const std::size_t datagrams = gso_size && gso_size < len ? (len + gso_size - 1) / gso_size : 1;
    if (err == 0) {
      counters.udp_datagrams_sent.inc(datagrams);
      counters.udp_send_calls.inc();
      if (len - (datagrams - 1) * (gso_size ? gso_size : len) < kShortDatagram) {
        counters.udp_short_datagrams_sent.inc();
      }
      return SendResult::Ok;
    }
    if (err == EAGAIN || err == EWOULDBLOCK) return SendResult::WouldBlock;
    if ((err != EIO && err != EINVAL) || gso_size >= len) {
      counters.udp_datagrams_dropped[metrics::UdpDrop::SendFailed].inc(datagrams);
      return SendResult::Failed;
    }
    // No segmentation offload here: from now on one datagram per call.
    gso_ok_ = false;
  }
  for (std::size_t off = 0; off < len; off += gso_size) {
    int err = send_one(data + off, std::min(gso_size, len - off), 0);
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // Lost datagrams are recovered by QUIC; waiting avoids pushing into a full buffer.
      if (off != 0) {
        counters.udp_datagrams_dropped[metrics::UdpDrop::SendBufferFull].inc(
            (len - off + gso_size - 1) / gso_size);
      }
      return off == 0 ? SendResult::WouldBlock : SendResult::Ok;
    }
    if (err != 0) {
      counters.udp_datagrams_dropped[metrics::UdpDrop::SendFailed].inc();
      return SendResult::Failed;
    }
    counters.udp_datagrams_sent.inc();
    counters.udp_send_calls.inc();
    if (std::min(gso_size, len - off) < kShortDatagram) {
      counters.udp_short_datagrams_sent.inc();
    }
  }
  return SendResult::Ok;
}

void UdpSocket::wait_writable(std::shared_ptr<Connection> conn) {
  write_waiters_.push_back(conn);
  arm_write();
}

void UdpSocket::arm_write() {
  if (write_armed_ || stopped_) return;
  write_armed_ = true;
  socket_.async_wait(asio::ip::udp::socket::wait_write,
                     [this, alive = alive_](const asio::error_code& ec) {
                       if (!*alive) return;
                       write_armed_ = false;
                       if (ec) return;
                       auto waiters = std::move(write_waiters_);
                       write_waiters_.clear();
                       for (auto& w : waiters) {
                         if (auto c = w.lock()) c->on_writable();
                       }
                     });
}

}  // namespace mce::webtransport
