/*
 * Starts two detached tasks per message: write_one sends it, and watch_deadline closes the
 * connection if the send has not finished in time. The two share a done flag, and the end's
 * queued_writes counter limits how many writes are pending. Neither is locked, so the tasks and
 * the posting function must run on the same loop.
 */
#include "relay/control_writes.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>

#include "debug_logging/debug_logging.h"
#include "relay/spawn.h"

namespace mce::relay {

using log::Category;

namespace {

void close_stalled_end(const std::string& end_uuid, transport::Session& connection,
                       std::string_view why) {
  MCE_LOG_WARN(Category::ChannelSession,
               "[CHANNEL SESSION] [{}] End {} does not read its control stream ({}); closing its "
               "connection",
               end_uuid, why);
  connection.close("control stream not read");
}

// Parameters are taken by value because the task outlives the call that spawned it. A failed write
// also frees its slot and sets done, so the watcher leaves that end alone.
asio::awaitable<void> write_one(SharedSend control_send, std::shared_ptr<std::size_t> queued,
                                std::shared_ptr<bool> done, std::string message) {
  (void)co_await write_control_message(control_send, message);
  --*queued;
  *done = true;
}

asio::awaitable<void> watch_deadline(std::string end_uuid,
                                     std::weak_ptr<transport::Session> connection,
                                     std::shared_ptr<bool> done,
                                     std::chrono::steady_clock::duration deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  asio::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // The timer is not cancelled when the write ends: after a write of 2 seconds under a deadline of
  // 10, the watcher still wakes at 10 and finds done set. Meanwhile it holds the connection
  // weakly.
  if (*done) co_return;
  if (auto c = connection.lock()) close_stalled_end(end_uuid, *c, "a message waited too long");
}

}  // namespace

void post_control_message(const asio::any_io_executor& executor, const std::string& end_uuid,
                          const ConnectedEnd& end, std::string message,
                          std::chrono::steady_clock::duration deadline) {
  if (!end.connection || !end.control_send || !end.queued_writes) return;
  if (*end.queued_writes >= kMaxQueuedControlWrites) {
    close_stalled_end(end_uuid, *end.connection, "too many messages waiting");
    return;
  }
  // Counted here and not in the task, so a burst of posts meets the limit even before any write
  // has started: with 64 pending, the next one closes the end.
  ++*end.queued_writes;
  auto done = std::make_shared<bool>(false);
  spawn_detached(executor,
                 write_one(end.control_send, end.queued_writes, done, std::move(message)));
  spawn_detached(executor, watch_deadline(end_uuid, end.connection, done, deadline));
}

}  // namespace mce::relay
