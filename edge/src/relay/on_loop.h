#pragma once
// Acting on an object that belongs to one network loop (see the threading rule in
// transport/transport.h) from whichever thread holds it: in place when the caller already runs on
// that loop, posted to the loop otherwise. A loop is an io_context run by one thread.

#include <asio/any_io_executor.hpp>
#include <asio/detail/scheduler.hpp>
#include <asio/execution/context.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <memory>
#include <utility>

namespace mce::relay {

// Whether the calling thread is the one running `loop` now.
inline bool running_on(const asio::any_io_executor& loop) {
  if (!loop) return false;
  // What io_context::executor_type::running_in_this_thread asks, for any executor of a loop
  // (whatever its properties, or a strand on it).
  asio::execution_context& context = asio::query(loop, asio::execution::context);
  if (!asio::has_service<asio::detail::scheduler>(context)) return false;
  return asio::use_service<asio::detail::scheduler>(context).can_dispatch();
}

// Whether two executors run on the same loop (an executor's properties, or a strand, do not
// make it another loop).
inline bool same_loop(const asio::any_io_executor& a, const asio::any_io_executor& b) {
  if (!a || !b) return !a && !b;
  return &asio::query(a, asio::execution::context) == &asio::query(b, asio::execution::context);
}

// Whether `loop` has been stopped (the edge is shutting down): nothing will run on it any more.
inline bool stopped(const asio::any_io_executor& loop) {
  asio::execution_context& context = asio::query(loop, asio::execution::context);
  return asio::has_service<asio::detail::scheduler>(context) &&
         asio::use_service<asio::detail::scheduler>(context).stopped();
}

// Runs f on `loop`: now, when the caller is on it; otherwise queued there, and this returns at
// once. On a stopped loop f runs now as well: once the loops are stopped and their threads joined
// (see the shutdown order in docs/scaling.md), what is left is released by the one thread that
// tears down, and a posting could land on a loop that is already torn down.
template <typename F>
void call_on(const asio::any_io_executor& loop, F&& f) {
  if (running_on(loop) || stopped(loop)) {
    std::forward<F>(f)();
  } else {
    asio::post(loop, std::forward<F>(f));
  }
}

// A handle to `held` whose last holder, on whatever thread it lets go, has the object released on
// `loop`: the object's destructor acts on that loop's state (a stream half finishes its stream,
// a session closes its connection), which no other thread may touch.
template <typename T>
std::shared_ptr<T> released_on(asio::any_io_executor loop, std::shared_ptr<T> held) {
  if (!held || !loop) return held;
  T* object = held.get();
  return std::shared_ptr<T>(object, [loop = std::move(loop), held = std::move(held)](T*) mutable {
    call_on(loop, [last = std::move(held)]() mutable { last.reset(); });
  });
}

}  // namespace mce::relay
