/*
 * Queues control messages for one end and writes them one at a time, closing the end's connection
 * when a bound or the write deadline is exceeded. A post on the queue's own loop appends the
 * message and starts write_queued if no writer runs; a post from elsewhere is first carried over
 * to that loop and then takes the same path. The deque, byte count and writer flag have no lock
 * because just that loop touches them; closed_ and travelling_ are atomic as other loops use them
 * too. Once closed_ is set it is never cleared.
 */
#include "relay/control_queue.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "debug_logging/debug_logging.h"
#include "metrics/edge_metrics.h"
#include "relay/on_loop.h"
#include "relay/spawn.h"

namespace mce::relay {

using log::Category;

std::shared_ptr<ControlQueue> ControlQueue::create(const asio::any_io_executor& executor,
                                                   std::string end_uuid,
                                                   std::weak_ptr<transport::Session> connection,
                                                   SharedSend control_send,
                                                   const EndLimits& limits) {
  // Handlers and services of every loop hold the queue; its timer is released on its own loop.
  return released_on(executor, std::shared_ptr<ControlQueue>(new ControlQueue(
                                   executor, std::move(end_uuid), std::move(connection),
                                   std::move(control_send), limits)));
}

ControlQueue::ControlQueue(const asio::any_io_executor& executor, std::string end_uuid,
                           std::weak_ptr<transport::Session> connection, SharedSend control_send,
                           const EndLimits& limits)
    : executor_(executor),
      end_uuid_(std::move(end_uuid)),
      connection_(std::move(connection)),
      control_send_(std::move(control_send)),
      max_messages_(limits.control_queue_messages),
      max_bytes_(limits.control_queue_bytes),
      deadline_(limits.control_write_deadline),
      head_deadline_(executor) {}

bool ControlQueue::post(std::string message) {
  if (closed_ || !control_send_) return false;
  if (!running_on(executor_)) return post_from_another_loop(std::move(message));
  // Reaching the byte bound exactly is allowed: with max_bytes_ 100 and 90 bytes queued, a message
  // of 10 is accepted and one of 11 closes the end.
  if (messages_.size() >= max_messages_ || bytes_ + message.size() > max_bytes_) {
    metrics::edge().end_limit_hits[metrics::EndLimit::ControlQueue].inc();
    close_end("too many messages waiting");
    return false;
  }
  bytes_ += message.size();
  messages_.push_back(std::move(message));
  if (!writing_) {
    // Set before the task is spawned, so further posts made before it first runs do not start a
    // second writer, which could break the order.
    writing_ = true;
    spawn_detached(executor_, shared_from_this()->write_queued());
  }
  return true;
}

bool ControlQueue::post_from_another_loop(std::string message) {
  // The messages on their way count against the message bound too, so a flood from other loops
  // cannot pile up in this loop's run queue before it reaches the check on arrival.
  if (travelling_.fetch_add(1) >= max_messages_) {
    // fetch_add returned the count before this posting: with a bound of 4, the fifth finds 4 and
    // takes its own increment back. Closing is posted because close_end changes state that belongs
    // to the queue's loop.
    travelling_.fetch_sub(1);
    asio::post(executor_, [self = shared_from_this()] {
      if (self->closed_) return;
      metrics::edge().end_limit_hits[metrics::EndLimit::ControlQueue].inc();
      self->close_end("too many messages waiting");
    });
    return false;
  }
  asio::post(executor_, [self = shared_from_this(), message = std::move(message)]() mutable {
    // From here the message is counted by messages_ instead. The result of post is dropped, as the
    // sender was already told true.
    self->travelling_.fetch_sub(1);
    self->post(std::move(message));
  });
  return true;
}

asio::awaitable<void> ControlQueue::write_queued() {
  // Keeps the queue alive while the coroutine is suspended in a write.
  auto self = shared_from_this();
  while (!messages_.empty() && !closed_) {
    // Taken out while it is written: a close meanwhile empties the queue, not this message.
    const std::string message = std::move(messages_.front());
    messages_.pop_front();
    bytes_ -= message.size();
    const std::uint64_t head = head_;
    head_deadline_.expires_after(deadline_);
    // The handler holds the queue weakly, so a pending timer does not prolong its life. Cancelling
    // cannot recall a handler that is already due, hence the comparison with the captured head
    // number.
    head_deadline_.async_wait([weak = weak_from_this(), head](const asio::error_code& ec) {
      auto queue = weak.lock();
      if (ec || !queue || queue->head_ != head || queue->closed_) return;
      metrics::edge().end_limit_hits[metrics::EndLimit::ControlWriteDeadline].inc();
      queue->close_end("a message waited too long");
    });
    auto written = co_await write_control_message(control_send_, message);
    ++head_;
    head_deadline_.cancel();
    if (!written) {
      // The control stream or the connection is gone: the end's own clean-up follows.
      closed_ = true;
    }
  }
  if (closed_) {
    messages_.clear();
    bytes_ = 0;
  }
  // Nothing suspends between the last loop check and this line, so no post on this loop can add a
  // message that is left without a writer.
  writing_ = false;
}

void ControlQueue::close_end(std::string_view why) {
  // Set before the connection is closed, so a post made in the course of closing is refused.
  closed_ = true;
  messages_.clear();
  bytes_ = 0;
  MCE_LOG_WARN(Category::ChannelSession,
               "[CHANNEL SESSION] [{}] End {} does not read its control stream ({}); closing its "
               "connection",
               end_uuid_, why);
  if (auto connection = connection_.lock()) connection->close("control stream not read");
}

bool post_control_message(const ConnectedEnd& end, std::string message) {
  return end.control_queue && end.control_queue->post(std::move(message));
}

}  // namespace mce::relay
