#pragma once
// The diagnostic lines an end's control messages cause, bounded per connection: every line the
// framing, the dispatch and the handlers write for a message draws from the connection's budget of
// EndLimits::control_log_lines_per_second lines a second (bursts of one second's worth). Lines
// beyond it are not written but counted, and one line reports the count: a second after the first
// of them, and when the connection ends. Without the bound, junk on a control stream turns into
// about forty times its size in log, at line rate.
//
// The lines that are written keep their texts; only whether they are written changes. Lines with
// a bound of their own (the refusal summaries of end_limits.h) and lines about the connection
// itself (it opened, it closed) are not drawn from the budget.
//
// A connection's budget is used on its own loop; the one for handshakes by the connections of
// every loop, so the counts sit behind a std::mutex and the report's timer is armed on the loop
// the budget was made on.

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "debug_logging/debug_logging.h"
#include "relay/token_bucket.h"

namespace mce::relay {

class InputLog : public std::enable_shared_from_this<InputLog> {
 public:
  using Clock = std::chrono::steady_clock;

  static std::shared_ptr<InputLog> create(const asio::any_io_executor& executor,
                                          std::uint64_t connection_id, std::string end_uuid,
                                          std::uint32_t lines_per_second);

  // The one budget shared by every connection whose session is not set up yet: the lines about
  // a connection arriving and failing its handshake or session set-up. Its report line says so.
  static std::shared_ptr<InputLog> create_for_handshakes(const asio::any_io_executor& executor,
                                                         std::uint32_t lines_per_second);

  // Whether one more line may be written now; a line refused is counted as suppressed.
  bool admit(Clock::time_point now = Clock::now());

  // Writes the line that reports the lines suppressed since the last report, if any.
  void report_suppressed();

  std::uint64_t suppressed() const {
    std::lock_guard guard(mutex_);
    return suppressed_;
  }

 private:
  InputLog(const asio::any_io_executor& executor, std::uint64_t connection_id, std::string end_uuid,
           std::uint32_t lines_per_second);

  std::uint64_t connection_id_;
  std::string end_uuid_;
  bool handshakes_ = false;
  double rate_;
  mutable std::mutex mutex_;  // guards the bucket, the count and whether a report is armed
  TokenBucket bucket_;
  std::uint64_t suppressed_ = 0;
  asio::steady_timer report_timer_;
  bool report_armed_ = false;
};

// No budget (null) admits every line.
inline bool admit_line(const std::shared_ptr<InputLog>& input_log) {
  return !input_log || input_log->admit();
}

}  // namespace mce::relay

// Like MCE_LOG_*, for a line an end's control message causes: also subject to the connection's
// budget (`input_log`, a std::shared_ptr<InputLog>; null for none).
#define MCE_INPUT_LOG_AT(input_log, category, level, tmpl, ...)                            \
  do {                                                                                     \
    if (::mce::log::enabled((category), (level)) && ::mce::relay::admit_line(input_log)) { \
      ::mce::log::log_with_timestamp(                                                      \
          ::fmt::format(tmpl, ::mce::log::level_name(level) __VA_OPT__(, ) __VA_ARGS__));  \
    }                                                                                      \
  } while (false)

#define MCE_INPUT_LOG_DEBUG(input_log, category, tmpl, ...) \
  MCE_INPUT_LOG_AT(input_log, category, ::mce::log::Level::Debug, tmpl __VA_OPT__(, ) __VA_ARGS__)
#define MCE_INPUT_LOG_INFO(input_log, category, tmpl, ...) \
  MCE_INPUT_LOG_AT(input_log, category, ::mce::log::Level::Info, tmpl __VA_OPT__(, ) __VA_ARGS__)
#define MCE_INPUT_LOG_WARN(input_log, category, tmpl, ...) \
  MCE_INPUT_LOG_AT(input_log, category, ::mce::log::Level::Warn, tmpl __VA_OPT__(, ) __VA_ARGS__)
#define MCE_INPUT_LOG_ERROR(input_log, category, tmpl, ...) \
  MCE_INPUT_LOG_AT(input_log, category, ::mce::log::Level::Error, tmpl __VA_OPT__(, ) __VA_ARGS__)
