#pragma once
// Control messages written on behalf of a task that must not wait on the end it writes to (the
// reaper, which serves every end): the write runs as a task of its own, at most
// kMaxQueuedControlWrites of them wait per end, and an end whose write has not finished within
// the deadline is closed. An end that stops reading its control stream thus costs a bounded
// number of queued messages and then its connection, never another end's progress.

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <string>

#include "relay/relay_state.h"

namespace mce::relay {

inline constexpr std::size_t kMaxQueuedControlWrites = 64;
inline constexpr std::chrono::seconds kControlWriteDeadline{10};

// Queues the message for the end and returns at once. Runs on the network loop.
void post_control_message(const asio::any_io_executor& executor, const std::string& end_uuid,
                          const ConnectedEnd& end, std::string message,
                          std::chrono::steady_clock::duration deadline = kControlWriteDeadline);

}  // namespace mce::relay
