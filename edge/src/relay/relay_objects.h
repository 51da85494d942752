#pragma once
// Everything the relay's tasks share, created once at start-up and handed to each task by copy;
// copies share the same objects.

#include <chrono>
#include <memory>
#include <string_view>

#include "authorizations/channel_mapper.h"
#include "relay/directory.h"
#include "relay/end_limits.h"
#include "relay/input_log.h"
#include "relay/local_directory.h"
#include "relay/relay_state.h"

namespace mce::relay {

// The registries, in their order, the directory in front of them, plus where session-log records
// go. The status, metrics and reaper services read the registries themselves; the handlers reach
// ends and the stream-pair rendezvous only through the directory.
struct RelayObjects {
  ChannelMapper channel_mapper;
  std::shared_ptr<ConnectedEnds> connected_ends = std::make_shared<ConnectedEnds>();
  std::shared_ptr<SessionList> session_list = std::make_shared<SessionList>();
  std::shared_ptr<PendingStreamPairs> pending_stream_pairs = std::make_shared<PendingStreamPairs>();
  std::shared_ptr<StreamPairWaiters> stream_pair_waiters = std::make_shared<StreamPairWaiters>();
  std::shared_ptr<Directory> directory =
      std::make_shared<LocalDirectory>(connected_ends, pending_stream_pairs, stream_pair_waiters);
  SessionLogSink session_log = [](std::string_view, const ChannelSession&) {};
  // Limits per end on open requests (shared by the handlers of every loop).
  std::shared_ptr<EndAdmission> end_admission = std::make_shared<EndAdmission>();
  // The shared budget of the lines connections cause before their session is set up (null: no
  // bound, as in most tests).
  std::shared_ptr<InputLog> handshake_log;
  // How long an open response waits for the responder's stream (shorter only in tests).
  std::chrono::steady_clock::duration stream_pair_wait = kStreamPairWait;
};

}  // namespace mce::relay
