#pragma once
// What the dispatchers of the network loops that share one UDP port share: the admission
// decision (its limits are the edge's), the stateless-reset budget, which loop owns a connection
// ID, and the way to hand a datagram to the loop that owns it.
//
// Handing over copies the datagram and posts it to the owner's event loop, where its dispatcher
// takes it as if its own socket had read it; nothing on either loop waits for the other. A
// datagram is handed over at most once: the owner treats it as its own whatever its ID says.
//
// Thread-safe. The members are set once, before any socket of the group reads; every member's
// event loop must outlive the group's dispatchers (a datagram posted to a dispatcher that is gone
// by then is dropped on its loop).

#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "webtransport/admission.h"
#include "webtransport/loop_steering.h"

namespace mce::webtransport {

class Dispatcher;

// A datagram on its way to another loop, with the path and ECN bits it was read with.
struct HandedDatagram {
  sockaddr_storage local{};
  socklen_t local_len = 0;
  sockaddr_storage remote{};
  socklen_t remote_len = 0;
  ngtcp2_pkt_info pi{};
  std::vector<std::uint8_t> data;

  ngtcp2_path path() {
    ngtcp2_path p{};
    p.local.addr = reinterpret_cast<sockaddr*>(&local);
    p.local.addrlen = local_len;
    p.remote.addr = reinterpret_cast<sockaddr*>(&remote);
    p.remote.addrlen = remote_len;
    return p;
  }
};

class DispatcherGroup {
 public:
  // One stateless reset answers one packet anyone can send: the edge sends at most this many per
  // second, all loops together, so it cannot be used to reflect traffic.
  static constexpr std::uint32_t kMaxStatelessResetsPerSecond = 1000;

  // limits.max_handed_over_bytes bounds what is handed to one loop and not yet taken by it: a peer
  // that sends a flood of datagrams naming another loop (or a loop that falls behind) costs a
  // bounded queue, and the rest are dropped as the kernel drops what overflows a socket's queue.
  DispatcherGroup(AdmissionLimits limits, LoopSteering steering)
      : admission_(limits), steering_(steering), max_handed_(limits.max_handed_over_bytes) {}

  Admission& admission() { return admission_; }
  const LoopSteering& steering() const { return steering_; }
  std::size_t loops() const { return steering_.loops(); }

  // Takes one stateless reset of this second's budget; false when it is spent.
  bool take_stateless_reset(std::chrono::steady_clock::time_point now);

  struct Member {
    asio::io_context* io = nullptr;
    Dispatcher* dispatcher = nullptr;
    // False once the dispatcher is gone; read on the member's loop only.
    std::shared_ptr<bool> alive;
    // Bytes of the datagrams posted to it and not yet taken.
    std::shared_ptr<std::atomic<std::size_t>> queued =
        std::make_shared<std::atomic<std::size_t>>(0);
  };
  // The dispatcher of each loop, in loop order; set before the sockets start.
  void set_members(std::vector<Member> members) { members_ = std::move(members); }

  // Copies the datagram to `loop`'s dispatcher (run on that loop); false when that loop's queue of
  // handed datagrams is full and the datagram is dropped.
  bool hand_over(std::size_t loop, const ngtcp2_path& path, const ngtcp2_pkt_info& pi,
                 const std::uint8_t* data, std::size_t len) const;

 private:
  Admission admission_;
  LoopSteering steering_;
  std::size_t max_handed_;
  std::vector<Member> members_;
  std::mutex reset_mutex_;
  std::chrono::steady_clock::time_point reset_window_{};
  std::uint32_t resets_in_window_ = 0;
};

}  // namespace mce::webtransport
