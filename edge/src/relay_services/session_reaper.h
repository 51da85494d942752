#pragma once
// The session reaper: a background task on the network loop that finds channel sessions on which
// nothing has happened for a while, asks both ends to close them, and removes them itself (with an
// "End" session-log record) when the ends do not answer within the grace period.

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "relay/relay_state.h"

namespace mce::services {

struct ReaperTiming {
  // One pass per period; the first pass runs at once, and passes that overrun are caught up
  // immediately, one after another.
  std::chrono::milliseconds pass_period{10'000};
  // A session is idle once this much wall-clock time has passed since its last activity.
  std::chrono::milliseconds idle_timeout{30'000};
  // How long the ends get to answer the close requests of one pass.
  std::chrono::milliseconds close_grace{10'000};
  // How often the list is checked during the grace period.
  std::chrono::milliseconds recheck_interval{1'000};
};

// One pass: collect the idle sessions, send the close requests, wait for the answers, and remove
// what is left. Returns the number of sessions the pass removed by force.
asio::awaitable<std::size_t> run_reaper_pass(relay::ConnectedEnds& connected_ends,
                                             relay::SessionList& session_list,
                                             const relay::SessionLogSink& log_sink,
                                             const ReaperTiming& timing = {});

// Runs passes forever on the pass schedule. Start it once, detached, on the network loop.
asio::awaitable<void> session_reaper(std::shared_ptr<relay::ConnectedEnds> connected_ends,
                                     std::shared_ptr<relay::SessionList> session_list,
                                     relay::SessionLogSink log_sink, ReaperTiming timing = {});

}  // namespace mce::services
