#pragma once
// A wake-up for coroutines waiting on the network event loop.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

namespace mce::webtransport {

// Wakes every coroutine waiting on it. Single-threaded: a waiter checks its condition, then
// waits; nothing can change the condition in between.
class Event {
 public:
  explicit Event(const asio::any_io_executor& ex)
      : timer_(ex, asio::steady_timer::time_point::max()) {}
  asio::awaitable<void> wait();
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace mce::webtransport
