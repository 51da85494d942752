#pragma once
// A token bucket that refills at `rate` tokens a second and holds at most one second's worth: the
// rate limits per end (open requests) and per connection (log lines) share it. The first take
// finds it full. Not thread-safe: its owner serialises the calls.

#include <algorithm>
#include <chrono>

namespace mce::relay {

struct TokenBucket {
  using Clock = std::chrono::steady_clock;

  double tokens = 0;
  Clock::time_point refilled{};
  bool started = false;

  // Takes one token; false when none is left.
  bool take(double rate, Clock::time_point now) {
    if (!started) {
      started = true;
      tokens = rate;
      refilled = now;
    } else if (now > refilled) {
      const double elapsed = std::chrono::duration<double>(now - refilled).count();
      tokens = std::min(rate, tokens + elapsed * rate);
      refilled = now;
    }
    if (tokens < 1.0) return false;
    tokens -= 1.0;
    return true;
  }
};

}  // namespace mce::relay
