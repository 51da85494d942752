#pragma once
// Running one step of a task on the loop a session lives on (see the threading rule in
// transport/transport.h).

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <utility>

namespace mce::relay {

// Runs the task on `loop` and hands its result back to the caller, which goes on on its own loop.
// On the caller's own loop the task simply runs in place, with no hop through either queue.
template <typename T>
asio::awaitable<T> run_on(asio::any_io_executor loop, asio::awaitable<T> task) {
  if (loop == co_await asio::this_coro::executor) co_return co_await std::move(task);
  // Carried in an optional: co_spawn's answer must be default-constructible, a Result is not.
  auto carried = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> {
    co_return co_await std::move(t);
  };
  auto out =
      co_await asio::co_spawn(std::move(loop), carried(std::move(task)), asio::use_awaitable);
  co_return std::move(*out);
}

}  // namespace mce::relay
