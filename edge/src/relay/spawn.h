#pragma once
// Starting a detached task on a network loop. Nobody awaits such a task, so an exception that
// escapes it (a broken invariant, memory exhaustion) is written to the diagnostic log instead of
// vanishing.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <exception>

#include "debug_logging/debug_logging.h"

namespace mce::relay {

inline void spawn_detached(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  asio::co_spawn(executor, std::move(task), [](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      MCE_LOG_ERROR(log::Category::ChannelSession, "[CHANNEL SESSION] [{}] Task failed: {}",
                    e.what());
    } catch (...) {
      MCE_LOG_ERROR(log::Category::ChannelSession, "[CHANNEL SESSION] [{}] Task failed: {}",
                    "unknown exception");
    }
  });
}

}  // namespace mce::relay
