#pragma once
// The time a connection and its endpoint run on. Everything outside tests uses the steady clock;
// a test of time-outs passes a simulated clock instead, which moves only when the test moves it,
// so that a thirty-second deadline takes no thirty seconds and is met at the same point each run.

#include <chrono>
#include <cstdint>

namespace mce::webtransport {

class Clock {
 public:
  // Nanoseconds (the timestamps ngtcp2 works with).
  using Time = std::uint64_t;
  virtual ~Clock() = default;
  virtual Time now() const = 0;
  // True when time passes by itself, so that a deadline is waited for with a kernel timer. A
  // simulated clock moves only when its owner moves it, who then runs what came due.
  virtual bool runs_by_itself() const { return true; }
};

// std::chrono::steady_clock.
const Clock& real_clock();

// A Clock time as a point of the steady clock, for code that keeps std::chrono time points.
inline std::chrono::steady_clock::time_point to_steady(Clock::Time t) {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(t)));
}

}  // namespace mce::webtransport
