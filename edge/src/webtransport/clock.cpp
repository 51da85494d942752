/*
 * Reads the steady clock as a nanosecond count behind the Clock interface, through one shared
 * object that is built on the first call.
 */
#include "webtransport/clock.h"

namespace mce::webtransport {
namespace {

class SteadyClock final : public Clock {
 public:
  Time now() const override {
    return static_cast<Time>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count());
  }
};

}  // namespace

const Clock& real_clock() {
  static const SteadyClock clock;
  return clock;
}

}  // namespace mce::webtransport
