#pragma once
// Running coroutines to completion in tests, with a guard against hangs.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

namespace mce::test {

// Runs the loop until the coroutine is done (other tasks keep their state for the next call).
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task,
      std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
  bool done = false;
  std::exception_ptr error;
  std::optional<T> value;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          T result = co_await std::move(task);
          value.emplace(std::move(result));
        } catch (...) {
          error = std::current_exception();
        }
        done = true;
      },
      [](std::exception_ptr) {});
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("test task hung");
    io.restart();
    io.run_one_for(std::chrono::milliseconds(50));
  }
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

inline void run(asio::io_context& io, asio::awaitable<void> task,
                std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
  run(
      io,
      [](asio::awaitable<void> t) -> asio::awaitable<bool> {
        co_await std::move(t);
        co_return true;
      }(std::move(task)),
      limit);
}

// Lets every ready task run (and timers up to `d` fire).
inline void settle(asio::io_context& io,
                   std::chrono::steady_clock::duration d = std::chrono::milliseconds(20)) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  io.restart();
  io.poll();
}

inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace mce::test
