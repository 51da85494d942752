#include "relay_services/session_reaper.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "common/system_info.h"
#include "debug_logging/debug_logging.h"
#include "relay/channel_stop.h"
#include "relay/control_messages.h"
#include "relay/control_queue.h"

namespace mce::services {

namespace {

using log::Category;
using relay::ChannelSession;
using relay::text_or_empty;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

bool same_instances(const ChannelSession& a, const ChannelSession& b) {
  return a.initiator_instance_id == b.initiator_instance_id &&
         a.responder_instance_id == b.responder_instance_id;
}

// Queues the close request for the end and returns at once: the reaper serves every end and must
// not wait on one that does not read (control_queue.h closes such an end). Whether the write
// succeeded is not reported: an end that is gone gets its session removed by force.
asio::awaitable<bool> send_close_request(relay::ConnectedEnds& connected_ends,
                                         const std::string& end_uuid, std::string message) {
  auto end = co_await connected_ends.find_end(end_uuid);
  if (!end) co_return false;
  relay::post_control_message(*end, std::move(message));
  co_return true;
}

}  // namespace

asio::awaitable<std::size_t> run_reaper_pass(relay::ConnectedEnds& connected_ends,
                                             relay::SessionList& session_list,
                                             const relay::SessionLogSink& log_sink,
                                             const ReaperTiming& timing) {
  // 1. Collect copies of the idle sessions.
  std::vector<ChannelSession> collected;
  {
    auto sessions = co_await session_list.lock();
    const std::uint64_t now = epoch_millis_now();
    const auto idle = static_cast<std::uint64_t>(timing.idle_timeout.count());
    for (const auto& s : *sessions) {
      const std::uint64_t last = s.last_activity_ms->load();
      // A clock set back makes a session look active until the clock has caught up.
      const std::uint64_t elapsed = now > last ? now - last : 0;
      if (elapsed >= idle) collected.push_back(s);
    }
  }
  if (collected.empty()) co_return 0;

  // 2. Ask both ends of every idle session to close it.
  for (const auto& s : collected) {
    MCE_LOG_DEBUG(Category::ChannelSession,
                  "[CHANNEL SESSION] [{}] Session timeout: channel={}, initiator_instance={}, "
                  "responder_instance={} — sending close requests",
                  text_or_empty(s.channel_uuid), text_or_empty(s.initiator_instance_id),
                  text_or_empty(s.responder_instance_id));

    const std::string& initiator = text_or_empty(s.initiator_end_uuid);
    if (co_await send_close_request(
            connected_ends, initiator,
            relay::build_close_request(text_or_empty(s.channel_uuid),
                                       text_or_empty(s.initiator_instance_id)))) {
      MCE_LOG_DEBUG(Category::ChannelSession,
                    "[CHANNEL SESSION] [{}] Sent close request to initiator end {}", initiator);
    } else {
      MCE_LOG_WARN(Category::ChannelSession,
                   "[CHANNEL SESSION] [{}] Initiator end {} not connected, skipping close request",
                   initiator);
    }

    const std::string& responder = text_or_empty(s.responder_end_uuid);
    if (co_await send_close_request(
            connected_ends, responder,
            relay::build_close_request(text_or_empty(s.channel_uuid),
                                       text_or_empty(s.responder_instance_id)))) {
      MCE_LOG_DEBUG(Category::ChannelSession,
                    "[CHANNEL SESSION] [{}] Sent close request to responder end {}", responder);
    } else {
      MCE_LOG_WARN(Category::ChannelSession,
                   "[CHANNEL SESSION] [{}] Responder end {} not connected, skipping close request",
                   responder);
    }
  }

  // 3. Give the ends the grace period to answer; their close responses remove the sessions.
  const auto deadline = std::chrono::steady_clock::now() + timing.close_grace;
  for (;;) {
    co_await sleep_for(timing.recheck_interval);
    bool any_present = false;
    {
      auto sessions = co_await session_list.lock();
      for (const auto& s : *sessions) {
        for (const auto& c : collected) {
          if (same_instances(s, c)) {
            any_present = true;
            break;
          }
        }
        if (any_present) break;
      }
    }
    if (!any_present) {
      MCE_LOG_INFO(Category::ChannelSession,
                   "[CHANNEL SESSION] [{}] All timed-out sessions removed by close responses");
      co_return 0;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      MCE_LOG_WARN(Category::ChannelSession,
                   "[CHANNEL SESSION] [{}] Close response not received within 10 seconds, "
                   "forcibly removing sessions");
      break;
    }
  }

  // 4. Forced removal, under the list lock. Every collected session gets its "End" record, also
  // one that a close response removed meanwhile. The relay of each is stopped first (with the
  // list entry, whose stream pairs may have been attached since the copy was taken), so the
  // record counts all that was relayed.
  std::vector<ChannelSession> removed;  // released after the lock, so no stream closes under it
  {
    auto sessions = co_await session_list.lock();
    for (const auto& c : collected) {
      const std::size_t before = sessions->size();
      auto keep =
          std::stable_partition(sessions->begin(), sessions->end(),
                                [&](const ChannelSession& s) { return !same_instances(s, c); });
      for (auto it = keep; it != sessions->end(); ++it) {
        relay::stop_channel_relay(*it, relay::ChannelEnding::Reaped);
      }
      relay::stop_channel_relay(c, relay::ChannelEnding::Reaped);
      if (log_sink) log_sink("End", c);
      std::move(keep, sessions->end(), std::back_inserter(removed));
      sessions->erase(keep, sessions->end());
      MCE_LOG_INFO(Category::ChannelSession,
                   "[CHANNEL SESSION] [{}] Forcibly removed session: initiator_instance={}, "
                   "responder_instance={} (sessions: {} -> {})",
                   text_or_empty(c.initiator_instance_id), text_or_empty(c.responder_instance_id),
                   before, sessions->size());
    }
  }
  co_return removed.size();
}

asio::awaitable<void> session_reaper(std::shared_ptr<relay::ConnectedEnds> connected_ends,
                                     std::shared_ptr<relay::SessionList> session_list,
                                     relay::SessionLogSink log_sink, ReaperTiming timing) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // A fixed grid: the first tick is now, and a pass that overruns leaves its missed ticks in the
  // past, so the next passes follow at once until the grid is caught up.
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next_tick);
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    next_tick += timing.pass_period;
    try {
      co_await run_reaper_pass(*connected_ends, *session_list, log_sink, timing);
    } catch (const std::exception& e) {
      // The reaper must outlive a failed pass; the next pass starts from a fresh collection.
      MCE_LOG_ERROR(Category::ChannelSession,
                    "[CHANNEL SESSION] [{}] Session reaper pass failed: {}", e.what());
    }
  }
}

}  // namespace mce::services
