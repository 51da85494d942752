#include "relay/channel_relay.h"

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>
#include <vector>

#include "common/system_info.h"
#include "debug_logging/debug_logging.h"
#include "metrics/edge_metrics.h"
#include "relay/chunk_ring.h"
#include "relay/control_messages.h"
#include "relay/on_loop.h"
#include "relay/run_on.h"
#include "relay/spawn.h"

namespace mce::relay {

using log::Category;

asio::awaitable<void> handle_open_channel_response(std::string message,
                                                   std::shared_ptr<transport::Session> connection,
                                                   RelayObjects relay,
                                                   std::shared_ptr<InputLog> input_log) {
  MCE_INPUT_LOG_INFO(input_log, Category::ChannelSession,
                     "[CHANNEL SESSION] [{}] Handling Open Channel Response");
  const std::uint16_t status = get_status_code_from_response(message).value_or(0);
  const std::string instance_id = get_header_value(message, "Channel-Instance-Id").value_or("");
  const std::string send_stream_id = get_header_value(message, "Send-Stream-Id").value_or("");
  const std::string recv_stream_id = get_header_value(message, "Recv-Stream-Id").value_or("");
  if (status != 200) {
    MCE_INPUT_LOG_ERROR(input_log, Category::ChannelSession,
                        "[CHANNEL SESSION] [{}] Open Channel failed with status code: {}", status);
    co_return;
  }
  MCE_INPUT_LOG_INFO(input_log, Category::ChannelSession,
                     "[CHANNEL SESSION] [{}] Open Channel succeeded, Instance ID: {}", instance_id);

  // Only the session's responder end may answer for it.
  auto sender = co_await relay.directory->find_end_by_connection(connection->connection_id());
  const bool known_sender = sender.has_value();
  const std::string sender_end = known_sender ? sender->end_uuid : std::string();
  sender.reset();
  auto is_ours = [&](const ChannelSession& s) {
    return known_sender && s.responder_instance_id == instance_id &&
           s.responder_end_uuid == sender_end;
  };
  std::string initiator_end_uuid, initiator_instance_id;
  {
    auto found = co_await relay.session_list->find_session(is_ours);
    if (!found) {
      MCE_INPUT_LOG_ERROR(input_log, Category::ChannelSession,
                          "[CHANNEL SESSION] [{}] No matching channel session found for "
                          "Channel-Instance-Id");
      co_return;
    }
    if (found->responder_streams) {
      // A session is established once: a second answer would open a second stream to the
      // initiator and relay the channel twice.
      MCE_INPUT_LOG_ERROR(
          input_log, Category::ChannelSession,
          "[CHANNEL SESSION] [{}] Channel session already answered; ignoring the open "
          "response");
      co_return;
    }
    initiator_end_uuid = text_or_empty(found->initiator_end_uuid);
    initiator_instance_id = text_or_empty(found->initiator_instance_id);
  }

  // Each open response may wait for its stream for the whole stream-pair wait, and an end can
  // name streams that never come: the waits one end holds at once are bounded.
  std::optional<OpenResponseWait> wait_slot;
  if (relay.end_admission) {
    if (!relay.end_admission->begin_open_response_wait(sender_end)) {
      metrics::edge().end_limit_hits[metrics::EndLimit::OpenResponseWaits].inc();
      std::uint64_t refused = 0;
      if (relay.end_admission->should_log_refusal(sender_end, refused)) {
        MCE_LOG_WARN(Category::ChannelSession,
                     "[CHANNEL SESSION] [{}] Open response ignored: end {} already has {} open "
                     "responses waiting for their stream ({} refused)",
                     sender_end, relay.end_admission->limits().open_response_waits_per_end,
                     refused);
      }
      co_return;
    }
    wait_slot.emplace(relay.end_admission, sender_end);
  }
  const StreamPairKey key{connection->connection_id(), send_stream_id, recv_stream_id};
  auto claim = co_await relay.directory->claim_stream(key, relay.stream_pair_wait);
  wait_slot.reset();
  switch (claim.outcome) {
    case ClaimOutcome::WaitExpired:
      MCE_INPUT_LOG_ERROR(
          input_log, Category::ChannelSession,
          "[CHANNEL SESSION] [{}] Timed out (30s) waiting for stream pair for key: {}",
          to_string(key));
      co_return;
    case ClaimOutcome::SenderGone:
      MCE_INPUT_LOG_ERROR(
          input_log, Category::ChannelSession,
          "[CHANNEL SESSION] [{}] Stream notifier dropped for key: {} \u2014 session "
          "will stall",
          to_string(key));
      co_return;
    case ClaimOutcome::FoundParked:
    case ClaimOutcome::DeliveredWhileWaiting:
      MCE_INPUT_LOG_INFO(input_log, Category::ChannelSession,
                         "[CHANNEL SESSION] [{}] Found pending stream pair for key: {}",
                         to_string(key));
      break;
  }

  {
    auto sessions = co_await relay.session_list->lock();
    auto it = std::find_if(sessions->begin(), sessions->end(), is_ours);
    // Another answer for the same session may have been claimed while this one waited.
    if (it == sessions->end() || it->responder_streams) co_return;
    it->responder_streams = std::move(claim.pair);
    note_connection(it->responder_connection_ids, connection->connection_id());
  }
  claim.pair.reset();

  auto initiator = co_await relay.directory->find_end(initiator_end_uuid);
  if (!initiator) {
    MCE_INPUT_LOG_ERROR(input_log, Category::ChannelSession,
                        "[CHANNEL SESSION] [{}] Initiator End not found for Channel Session");
    co_return;
  }
  auto initiator_connection = std::move(initiator->connection);
  initiator.reset();
  const asio::any_io_executor initiator_loop = initiator_connection->executor();
  const std::uint64_t initiator_connection_id = initiator_connection->connection_id();
  // The stream belongs to the initiator's connection, so it is opened on that connection's loop.
  auto opened = co_await run_on(initiator_loop, initiator_connection->open_bi());
  initiator_connection.reset();
  if (!opened) {
    MCE_INPUT_LOG_ERROR(input_log, Category::ChannelSession,
                        "[CHANNEL SESSION] [{}] Error opening bidirectional stream for channel "
                        "session: {}",
                        opened.message());
    co_return;
  }
  const std::uint64_t initiator_send_id = opened->send->id();
  const std::uint64_t initiator_recv_id = opened->recv->id();
  MCE_INPUT_LOG_INFO(input_log, Category::ChannelSession,
                     "[CHANNEL SESSION] [{}] Initiator Send Stream ID: {}, Recv Stream ID: {}",
                     initiator_send_id, initiator_recv_id);
  std::optional<StreamPair> initiator_pair = make_stream_pair(std::move(*opened));

  ChannelSession established;
  {
    auto sessions = co_await relay.session_list->lock();
    auto it = std::find_if(sessions->begin(), sessions->end(), is_ours);
    if (it == sessions->end()) {
      sessions.unlock();
      MCE_INPUT_LOG_ERROR(input_log, Category::ChannelSession,
                          "[CHANNEL SESSION] [{}] Session disappeared for Instance ID: {}",
                          instance_id);
      co_return;
    }
    it->initiator_streams = std::move(initiator_pair);
    note_connection(it->initiator_connection_ids, initiator_connection_id);
    it->last_activity_ms->store(epoch_millis_now());
    established = *it;
  }

  auto initiator_again = co_await relay.directory->find_end(initiator_end_uuid);
  if (!initiator_again) {
    MCE_INPUT_LOG_WARN(input_log, Category::ChannelSession,
                       "[CHANNEL SESSION] [{}] Initiator End disconnected: {}", initiator_end_uuid);
    co_return;
  }
  // Removed from the list while the initiator was looked up: its relay is stopped already, and
  // the initiator is not told of a channel that no longer exists.
  if (established.relay_stop->stopped) {
    MCE_INPUT_LOG_ERROR(input_log, Category::ChannelSession,
                        "[CHANNEL SESSION] [{}] Session disappeared for Instance ID: {}",
                        instance_id);
    co_return;
  }
  relay.directory->deliver(
      *initiator_again,
      build_open_response(initiator_instance_id, initiator_send_id, initiator_recv_id));
  initiator_again.reset();
  MCE_INPUT_LOG_DEBUG(input_log, Category::ChannelSession,
                      "[CHANNEL SESSION] [{}] Sent Open Channel Response to Initiator End");

  if (relay.session_log) relay.session_log("Start", established);

  // Each direction runs on the loop of the stream it reads: the initiator's stream lives on the
  // initiator's connection, the responder's on the connection its open response came on.
  if (!same_loop(initiator_loop, connection->executor())) {
    metrics::edge().relay_channels_cross_loop.inc();
  }
  spawn_detached(initiator_loop, transfer_task_from_initiator_to_responder(established));
  spawn_detached(connection->executor(),
                 transfer_task_from_responder_to_initiator(std::move(established)));
}

namespace {

// The two directions differ only in their roles and their log texts (whose templates must be
// literals), so the texts are chosen at compile time.
#define MCE_DIRECTION_LOG(LEVEL, TO_RESPONDER, TO_INITIATOR, ...)               \
  do {                                                                          \
    if constexpr (kFromInitiator) {                                             \
      LEVEL(Category::ChannelSession, TO_RESPONDER __VA_OPT__(, ) __VA_ARGS__); \
    } else {                                                                    \
      LEVEL(Category::ChannelSession, TO_INITIATOR __VA_OPT__(, ) __VA_ARGS__); \
    }                                                                           \
  } while (false)

// The destination half's loop, read without its lock: the loop a half belongs to never changes.
asio::any_io_executor loop_of(const SharedSend& half) {
  const auto& send = half->unguarded();
  return send ? send->executor() : asio::any_io_executor();
}

// After the stop: what is left of the direction for its writing side to do. Both ends agreed to
// close: the bytes handed on so far are delivered, then the FIN (a stream the stop has reset
// refuses it).
template <bool kFromInitiator>
asio::awaitable<void> end_stopped_direction(const std::shared_ptr<RelayStopState>& stop,
                                            const SharedSend& destination) {
  MCE_DIRECTION_LOG(MCE_LOG_DEBUG,
                    "[CHANNEL SESSION] [{}] ----> Relay stopped: the channel session was removed",
                    "[CHANNEL SESSION] [{}] <---- Relay stopped: the channel session was removed");
  ChannelEnding ending;
  {
    std::lock_guard guard(stop->mutex);
    ending = stop->ending;
  }
  if (ending == ChannelEnding::Closed) {
    auto send = co_await destination->lock();
    (void)co_await (*send)->finish();
  }
}

// Called with the stop state's lock held, once the destination has taken (or refused) a chunk of
// n bytes: the chunk is no longer in hand, and it counts unless the session was stopped
// meanwhile (its "End" record may be written already). True when it was counted.
bool count_handed_on(RelayStopState& stop, int direction, bool written, std::size_t n,
                     std::atomic<std::uint64_t>& counter) {
  --stop.in_hand[direction];
  if (!written || stop.stopped.load()) return false;
  counter.fetch_add(n);
  return true;
}

// Once the destination has taken (or refused) a chunk of n bytes: counts it and reports it, or
// reports the write error (unless a stop caused it: the stop reset the destination). True when
// the direction goes on.
template <bool kFromInitiator>
bool after_write(RelayStopState& stop, const Result<void>& written, std::size_t n,
                 std::atomic<std::uint64_t>& counter) {
  constexpr int kDirection = kFromInitiator ? 0 : 1;
  bool counted;
  {
    std::lock_guard guard(stop.mutex);
    counted = count_handed_on(stop, kDirection, written.ok(), n, counter);
  }
  if (!written) {
    if (!stop.stopped) {
      MCE_DIRECTION_LOG(MCE_LOG_ERROR,
                        "[CHANNEL SESSION] [{}] ----> Error writing to responder send stream: {}",
                        "[CHANNEL SESSION] [{}] <---- Error writing to initiator send stream: {}",
                        written.message());
    }
    return false;
  }
  if (!counted) return false;
  metrics::loop()
      .relayed_bytes[kFromInitiator ? metrics::Direction::InitiatorToResponder
                                    : metrics::Direction::ResponderToInitiator]
      .inc(n);
  MCE_DIRECTION_LOG(MCE_LOG_DEBUG, "[CHANNEL SESSION] [{}] ----> Transferred {} bytes to responder",
                    "[CHANNEL SESSION] [{}] <---- Transferred {} bytes to initiator", n);
  return true;
}

// The source finished its direction and every chunk before its end was handed on: passes the end
// of the data on; the other direction is not affected.
template <bool kFromInitiator>
asio::awaitable<void> finish_direction(RelayStopState& stop, const SharedSend& destination) {
  {
    std::lock_guard guard(stop.mutex);
    stop.finished[kFromInitiator ? 0 : 1] = true;
  }
  auto send = co_await destination->lock();
  (void)co_await (*send)->finish();
}

// The writing side of a direction whose destination sits on another loop than its source: runs
// on the destination's loop and hands on what the reading side put into the ring.
template <bool kFromInitiator>
asio::awaitable<void> write_from_ring(ChannelSession session, SharedSend destination,
                                      std::shared_ptr<ChunkRing> ring) {
  auto& counter =
      kFromInitiator ? session.initiator_to_responder_bytes : session.responder_to_initiator_bytes;
  const std::shared_ptr<RelayStopState> stop = session.relay_stop;
  for (;;) {
    transport::Chunk chunk;
    const ChunkRing::Popped popped = co_await ring->pop(chunk);
    if (popped == ChunkRing::Popped::Closed || popped == ChunkRing::Popped::EndFailed) break;
    if (popped == ChunkRing::Popped::EndClean) {
      co_await finish_direction<kFromInitiator>(*stop, destination);
      break;
    }
    const std::size_t n = chunk.size();
    Result<void> written;
    {
      auto send = co_await destination->lock();
      written = co_await (*send)->write_chunk(std::move(chunk));
    }
    if (!after_write<kFromInitiator>(*stop, written, n, *counter)) {
      // The reading side stops taking chunks that could not be handed on (a stop closed the
      // ring already; closing it again changes nothing).
      if (!written) ring->close();
      break;
    }
  }
  if (stop->stopped) co_await end_stopped_direction<kFromInitiator>(stop, destination);
}

template <bool kFromInitiator>
asio::awaitable<void> transfer(ChannelSession session) {
  MCE_DIRECTION_LOG(
      MCE_LOG_DEBUG,
      "[CHANNEL SESSION] [{}] ----> Starting transfer task from initiator to responder",
      "[CHANNEL SESSION] [{}] <---- Starting transfer task from responder to initiator");

  auto& first = kFromInitiator ? session.initiator_streams : session.responder_streams;
  auto& second = kFromInitiator ? session.responder_streams : session.initiator_streams;
  if (!first) {
    MCE_DIRECTION_LOG(MCE_LOG_WARN,
                      "[CHANNEL SESSION] [{}] ----> No initiator stream pair for channel session",
                      "[CHANNEL SESSION] [{}] <---- No responder stream pair for channel session");
    co_return;
  }
  if (!second) {
    MCE_DIRECTION_LOG(MCE_LOG_WARN,
                      "[CHANNEL SESSION] [{}] ----> No responder stream pair for channel session",
                      "[CHANNEL SESSION] [{}] <---- No initiator stream pair for channel session");
    co_return;
  }
  SharedRecv source = first->recv;
  SharedSend destination = second->send;
  constexpr int kDirection = kFromInitiator ? 0 : 1;
  auto& counter =
      kFromInitiator ? session.initiator_to_responder_bytes : session.responder_to_initiator_bytes;
  const std::shared_ptr<RelayStopState> stop = session.relay_stop;

  // This task runs on the source's loop. A destination on another loop is written by a task of
  // its own there, fed through a ring; one on this loop is written here directly.
  std::shared_ptr<ChunkRing> ring;
  const asio::any_io_executor source_loop = co_await asio::this_coro::executor;
  if (const asio::any_io_executor destination_loop = loop_of(destination);
      destination_loop && !same_loop(destination_loop, source_loop)) {
    ring = ChunkRing::create(source_loop, destination_loop);
    {
      std::lock_guard guard(stop->mutex);
      stop->rings[kDirection] = ring;
    }
    // A stop that came before the ring was noted did not close it.
    if (stop->stopped) ring->close();
    spawn_detached(destination_loop, write_from_ring<kFromInitiator>(session, destination, ring));
  }

  // Each pass moves one chunk of at most kTransferChunkSize bytes. The transport hands its own
  // receive buffer over where it can, so the bytes are not copied between the two connections.
  // A written chunk goes out with the destination connection's next write; nothing here waits
  // for it to reach the wire, so the loop reads on at once.
  //
  // A chunk is counted once the destination stream has taken it: the counters say what was handed
  // on, and a session's stop (channel_stop.h) makes a read or write that is under way fail, so
  // nothing is counted or handed on after its session has left the list.
  while (!stop->stopped) {
    Result<transport::Chunk> read = transport::Chunk{};
    {
      auto recv = co_await source->lock();
      read = co_await (*recv)->read_chunk();
    }
    if (stop->stopped) break;
    if (!read) {
      MCE_DIRECTION_LOG(MCE_LOG_ERROR,
                        "[CHANNEL SESSION] [{}] ----> Error reading from initiator recv stream: {}",
                        "[CHANNEL SESSION] [{}] <---- Error reading from responder recv stream: {}",
                        read.message());
      if (ring) ring->finish(false);
      break;
    }
    const std::size_t n = read->size();
    if (n == 0) {
      MCE_DIRECTION_LOG(MCE_LOG_INFO,
                        "[CHANNEL SESSION] [{}] ----> Recv stream closed on initiator side",
                        "[CHANNEL SESSION] [{}] <---- Recv stream closed on responder side");
      // Pass the end of the data on; the other direction is not affected.
      if (ring) {
        ring->finish(true);
      } else {
        co_await finish_direction<kFromInitiator>(*stop, destination);
      }
      break;
    }
    session.last_activity_ms->store(epoch_millis_now());
    if (ring) {
      {
        std::lock_guard guard(stop->mutex);
        if (stop->stopped) break;
        ++stop->in_hand[kDirection];
      }
      if (!co_await ring->push(std::move(*read))) {
        std::lock_guard guard(stop->mutex);
        --stop->in_hand[kDirection];
        break;
      }
      continue;
    }
    Result<void> written;
    {
      auto send = co_await destination->lock();
      {
        std::lock_guard guard(stop->mutex);
        if (stop->stopped) break;
        ++stop->in_hand[kDirection];
      }
      written = co_await (*send)->write_chunk(std::move(*read));
    }
    if (!after_write<kFromInitiator>(*stop, written, n, *counter)) break;
  }
  // Where a ring leads to the destination's loop, its writing task ends the destination.
  if (stop->stopped && !ring) co_await end_stopped_direction<kFromInitiator>(stop, destination);
  MCE_DIRECTION_LOG(
      MCE_LOG_DEBUG,
      "[CHANNEL SESSION] [{}] ----> Ending transfer task from initiator to responder",
      "[CHANNEL SESSION] [{}] <---- Ending transfer task from responder to initiator");
}

#undef MCE_DIRECTION_LOG

}  // namespace

asio::awaitable<void> transfer_task_from_initiator_to_responder(ChannelSession session) {
  return transfer<true>(std::move(session));
}

asio::awaitable<void> transfer_task_from_responder_to_initiator(ChannelSession session) {
  return transfer<false>(std::move(session));
}

}  // namespace mce::relay
