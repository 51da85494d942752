#pragma once
// How deep the kernel's receive queue in front of an endpoint's loop should be. Shallow while
// the loop relays: a loop that falls behind then drops early and the senders' congestion control
// slows them down, instead of a deep queue adding its length to every packet's delay. Deep while
// many handshakes arrive at once (ends coming back after a restart): each new end's Initial costs
// the loop a handshake's worth of CPU, the queue fills behind it, and an Initial dropped there
// costs its end a retransmission time-out of a second or more (doubling with each loss), far more
// than any packet waits in a deeper queue.
//
// Long-header packets (Initial, Handshake, 0-RTT, Retry) are the handshakes' traffic; an
// established connection sends only short-header packets. Single-threaded, like the loop.

#include <chrono>
#include <cstddef>

namespace mce::webtransport {

class ReceiveQueuePolicy {
 public:
  using Clock = std::chrono::steady_clock;

  // Queue sizes asked of the kernel (SO_RCVBUF; it doubles them for its bookkeeping).
  static constexpr int kShallowBytes = 512 * 1024;
  static constexpr int kDeepBytes = 16 * 1024 * 1024;
  // This many long-header packets within one second (some 50 handshakes: a loop that is behind
  // by as many has no room left in the shallow queue) make a burst of handshakes...
  static constexpr std::size_t kBurstPackets = 256;
  // ...and the queue stays deep until none has come for this long. Short: relayed data that
  // arrives meanwhile fills a deep queue too, and waits in it.
  static constexpr std::chrono::seconds kHold{2};

  // After a turn of the loop that read `long_headers` long-header packets at `now`: the queue
  // size to set now, or 0 when it stays as it is.
  int after_turn(std::size_t long_headers, Clock::time_point now) {
    if (long_headers > 0) {
      if (now - window_start_ >= std::chrono::seconds(1)) {
        window_start_ = now;
        window_count_ = 0;
      }
      window_count_ += long_headers;
      last_long_header_ = now;
      if (!deep_ && window_count_ >= kBurstPackets) {
        deep_ = true;
        return kDeepBytes;
      }
      return 0;
    }
    if (deep_ && now - last_long_header_ >= kHold) {
      deep_ = false;
      return kShallowBytes;
    }
    return 0;
  }

  bool deep() const { return deep_; }

 private:
  bool deep_ = false;
  Clock::time_point window_start_{};
  std::size_t window_count_ = 0;
  Clock::time_point last_long_header_{};
};

}  // namespace mce::webtransport
