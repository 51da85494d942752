#pragma once
// The edge's runtime: one network event loop (an io_context run by one thread) that owns every
// connection, stream and relay coroutine, and a pool of 32 threads for blocking work (HTTPS
// requests, file writes, child processes, key decryption), which never runs on the network loop.
//
// Users link the `asio` target.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

namespace mce {

inline constexpr std::size_t kBlockingThreads = 32;

struct Runtime {
  asio::io_context network{1};
  asio::thread_pool blocking{kBlockingThreads};
};

// Runs f() on the blocking pool and resumes the calling coroutine on its own executor with the
// result. An exception thrown by f is rethrown in the caller.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(asio::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await asio::co_spawn(
        pool,
        [&f]() -> asio::awaitable<void> {
          f();
          co_return;
        },
        asio::use_awaitable);
  } else {
    // Wrapped so that results without a default constructor can travel too.
    auto result = co_await asio::co_spawn(
        pool, [&f]() -> asio::awaitable<std::optional<R>> { co_return std::optional<R>(f()); },
        asio::use_awaitable);
    co_return std::move(*result);
  }
}

}  // namespace mce
