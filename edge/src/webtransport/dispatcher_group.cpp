/*
 * Caps how many stateless resets go out and passes datagrams between event loops. Resets are
 * counted under a mutex, so the loops draw on one budget. A handed datagram reserves its bytes in
 * the target's counter, is copied, and gives them back when the posted handler runs there.
 */
#include "webtransport/dispatcher_group.h"

#include <algorithm>
#include <asio/post.hpp>
#include <cstring>

#include "webtransport/dispatcher.h"

namespace mce::webtransport {

bool DispatcherGroup::take_stateless_reset(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(reset_mutex_);
  if (now - reset_window_ >= std::chrono::seconds(1)) {
    reset_window_ = now;
    resets_in_window_ = 0;
  }
  // The 1000th call in a window still returns true, the 1001st false.
  return ++resets_in_window_ <= kMaxStatelessResetsPerSecond;
}

bool DispatcherGroup::hand_over(std::size_t loop, const ngtcp2_path& path,
                                const ngtcp2_pkt_info& pi, const std::uint8_t* data,
                                std::size_t len) const {
  if (loop >= members_.size()) return false;
  const Member& to = members_[loop];
  // Adding before comparing makes concurrent senders see each other's reservations; a refused one
  // takes its own back.
  if (to.queued->fetch_add(len, std::memory_order_relaxed) + len > max_handed_) {
    to.queued->fetch_sub(len, std::memory_order_relaxed);
    return false;
  }
  HandedDatagram d;
  d.local_len = std::min<socklen_t>(path.local.addrlen, sizeof(d.local));
  std::memcpy(&d.local, path.local.addr, d.local_len);
  d.remote_len = std::min<socklen_t>(path.remote.addrlen, sizeof(d.remote));
  std::memcpy(&d.remote, path.remote.addr, d.remote_len);
  d.pi = pi;
  d.data.assign(data, data + len);
  asio::post(*to.io, [dispatcher = to.dispatcher, alive = to.alive, queued = to.queued,
                      d = std::move(d)]() mutable {
    // Released before the alive check, so a dropped datagram frees its share too.
    queued->fetch_sub(d.data.size(), std::memory_order_relaxed);
    if (*alive) dispatcher->on_handed_datagram(d);
  });
  return true;
}

}  // namespace mce::webtransport
