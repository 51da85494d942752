/*
 * Decides line by line whether a log line may be written, counts those refused, and writes one
 * summary line for them. admit draws from a token bucket; the first refusal arms a one-second
 * timer, and later refusals only add to the count until that timer fires and calls
 * report_suppressed. The mutex guards the bucket, the count and the armed flag, while the timer
 * itself is touched on its own loop through call_on.
 */
#include "relay/input_log.h"

#include <algorithm>
#include <utility>

#include "metrics/edge_metrics.h"
#include "relay/on_loop.h"

namespace mce::relay {

std::shared_ptr<InputLog> InputLog::create(const asio::any_io_executor& executor,
                                           std::uint64_t connection_id, std::string end_uuid,
                                           std::uint32_t lines_per_second) {
  // The constructor is private, so make_shared can't reach it. The object must be held by a
  // shared_ptr, because admit relies on weak_from_this.
  return std::shared_ptr<InputLog>(
      new InputLog(executor, connection_id, std::move(end_uuid), lines_per_second));
}

std::shared_ptr<InputLog> InputLog::create_for_handshakes(const asio::any_io_executor& executor,
                                                          std::uint32_t lines_per_second) {
  auto log = std::shared_ptr<InputLog>(new InputLog(executor, 0, {}, lines_per_second));
  // Set before the pointer is handed out, so no lock is needed. With the flag set,
  // report_suppressed returns before the line that prints the connection id, so the 0 passed above
  // doesn't show up in a log.
  log->handshakes_ = true;
  return log;
}

InputLog::InputLog(const asio::any_io_executor& executor, std::uint64_t connection_id,
                   std::string end_uuid, std::uint32_t lines_per_second)
    : connection_id_(connection_id),
      end_uuid_(std::move(end_uuid)),
      rate_(std::max<double>(lines_per_second, 1)),
      report_timer_(executor) {}

bool InputLog::admit(Clock::time_point now) {
  {
    std::lock_guard guard(mutex_);
    // At 50 lines a second with a full bucket, 80 lines at one instant give 50 written and 30
    // counted here, later reported as one line saying 30.
    if (bucket_.take(rate_, now)) return true;
    ++suppressed_;
    if (report_armed_) {
      metrics::edge().log_lines_suppressed.inc();
      return false;
    }
    report_armed_ = true;
  }
  metrics::edge().log_lines_suppressed.inc();
  // The report comes a second after the first suppressed line, whatever the end does next. The
  // timer belongs to the loop the budget was made on; a line of another loop arms it there.
  call_on(report_timer_.get_executor(), [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->report_timer_.expires_after(std::chrono::seconds(1));
    self->report_timer_.async_wait([weak](const asio::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) {
        {
          std::lock_guard guard(self->mutex_);
          // Cleared before the count is taken: a line refused in between arms a new timer. In the
          // opposite order it could be counted without a timer to report it. The guard ends before
          // report_suppressed, which locks the same non-recursive mutex.
          self->report_armed_ = false;
        }
        self->report_suppressed();
      }
    });
  });
  return false;
}

void InputLog::report_suppressed() {
  std::uint64_t suppressed;
  {
    std::lock_guard guard(mutex_);
    suppressed = std::exchange(suppressed_, 0);
  }
  // Happens when an earlier report already took the count this timer was armed for.
  if (suppressed == 0) return;
  if (handshakes_) {
    MCE_LOG_WARN(log::Category::ChannelSession,
                 "[CHANNEL SESSION] [{}] Suppressed {} log lines about connections whose session "
                 "was not set up yet",
                 suppressed);
    return;
  }
  MCE_LOG_WARN(log::Category::PacketHandler,
               "[PACKET HANDLER] [{}] Suppressed {} log lines caused by control messages of end "
               "{} on connection {}",
               suppressed, end_uuid_, connection_id_);
}

}  // namespace mce::relay
