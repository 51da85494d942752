#pragma once
// The one way the edge writes to an end's control stream: the end's outgoing queue. Messages are
// written in the order they were posted, by a single writer task per end that exists while there
// is something to write. Besides the message being written, the queue holds at most
// EndLimits::control_queue_messages messages and control_queue_bytes bytes, and the message being
// written must be taken by the transport within control_write_deadline. An end that does not read
// its control stream thus costs the edge a bounded amount of memory and is then closed (its
// connection), and no handler or service ever waits on an end's reading: posting returns at once.
//
// The queue and its writer live on the end's loop. post() may be called from any loop: from
// another one the message travels to the queue's loop and is queued there, in the order such
// postings were made from that loop.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "relay/end_limits.h"
#include "relay/relay_state.h"

namespace mce::relay {

class ControlQueue : public std::enable_shared_from_this<ControlQueue> {
 public:
  static std::shared_ptr<ControlQueue> create(const asio::any_io_executor& executor,
                                              std::string end_uuid,
                                              std::weak_ptr<transport::Session> connection,
                                              SharedSend control_send, const EndLimits& limits);

  // Queues the message and returns at once. False when it is not queued: the queue is over its
  // bound (the end's connection is closed now) or the end's control stream is gone. From another
  // loop true means the message is on its way; the bounds are then checked when it arrives, and
  // messages still on their way count against the message bound.
  bool post(std::string message);

  std::size_t queued_messages() const { return messages_.size(); }
  std::size_t queued_bytes() const { return bytes_; }

 private:
  ControlQueue(const asio::any_io_executor& executor, std::string end_uuid,
               std::weak_ptr<transport::Session> connection, SharedSend control_send,
               const EndLimits& limits);
  bool post_from_another_loop(std::string message);
  asio::awaitable<void> write_queued();
  // Closes the end's connection and drops what is queued; later posts are refused.
  void close_end(std::string_view why);

  asio::any_io_executor executor_;
  std::string end_uuid_;
  std::weak_ptr<transport::Session> connection_;
  SharedSend control_send_;
  std::size_t max_messages_;
  std::size_t max_bytes_;
  std::chrono::milliseconds deadline_;
  std::deque<std::string> messages_;
  std::size_t bytes_ = 0;
  bool writing_ = false;  // the writer task runs
  // Written on the queue's loop only; other loops read it to refuse a posting early.
  std::atomic<bool> closed_{false};
  // Postings from other loops on their way to this one.
  std::atomic<std::size_t> travelling_{0};
  // Watches the head message while it is written; `head_` numbers the messages written so far, so
  // a deadline that fires late for a message already taken does nothing.
  asio::steady_timer head_deadline_;
  std::uint64_t head_ = 0;
};

// Posts the message to the end's queue (see ControlQueue::post); false when the end has no queue.
bool post_control_message(const ConnectedEnd& end, std::string message);

}  // namespace mce::relay
