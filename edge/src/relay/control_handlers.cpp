/*
 * Acts on the control packets an end sends, and passes channel open and close messages on to the
 * end at the other side of the channel. Each complete packet gets its own task, which classifies
 * the text and awaits one handler. The handlers work out who is speaking from the connection the
 * packet came in on, look up or create the channel's session in the shared session list, and reach
 * the peer through the shared directory. An open request creates the session, a close request only
 * forwards, and a successful close response removes the session.
 */
#include "relay/control_handlers.h"

#include "common/system_info.h"
#include "debug_logging/debug_logging.h"
#include "metrics/edge_metrics.h"
#include "relay/channel_relay.h"
#include "relay/channel_stop.h"
#include "relay/control_framing.h"
#include "relay/control_messages.h"
#include "relay/spawn.h"
#include "relay/uuid.h"

namespace mce::relay {

using log::Category;

// Fits the callback of ControlReadBuffer::commit: the result is the number of bytes that stay
// queued. Handlers are started here but not awaited, so a slow one does not hold up framing, and
// handlers of successive packets may interleave wherever they suspend.
std::size_t handle_control_packets(const asio::any_io_executor& executor,
                                   std::span<std::uint8_t> buffer, std::size_t queued,
                                   const std::shared_ptr<transport::Session>& connection,
                                   const RelayObjects& relay,
                                   const std::shared_ptr<InputLog>& input_log) {
  return frame_control_packets(
      buffer, queued,
      [&](std::string text) {
        // The task outlives this call and the read buffer's current content. It therefore owns the
        // text, and the coroutine's by-value parameters keep their own copies of the connection,
        // relay and log pointers.
        spawn_detached(executor,
                       handle_single_control_packet(std::move(text), connection, relay, input_log));
      },
      input_log);
}

asio::awaitable<void> handle_single_control_packet(std::string message,
                                                   std::shared_ptr<transport::Session> connection,
                                                   RelayObjects relay,
                                                   std::shared_ptr<InputLog> input_log) {
  // The kind is settled before any branch moves the message away. Each branch that has a handler
  // gives up its arguments to it and must not touch them afterwards.
  switch (recognise_control_message(message)) {
    case ControlMessageKind::OpenRequest:
      MCE_INPUT_LOG_INFO(input_log, Category::PacketHandler,
                         "[PACKET HANDLER] [{}] Detected Open Channel Request");
      co_await handle_open_channel_request(std::move(message), std::move(connection),
                                           std::move(relay), std::move(input_log));
      co_return;
    case ControlMessageKind::CloseRequest:
      MCE_INPUT_LOG_INFO(input_log, Category::PacketHandler,
                         "[PACKET HANDLER] [{}] Detected Close Channel Request");
      co_await handle_close_channel_request(std::move(message), std::move(connection),
                                            std::move(relay), std::move(input_log));
      co_return;
    case ControlMessageKind::CloseResponse:
      MCE_INPUT_LOG_DEBUG(input_log, Category::PacketHandler,
                          "[PACKET HANDLER] [{}] Detected MossyConduit Response Packet");
      MCE_INPUT_LOG_INFO(input_log, Category::PacketHandler,
                         "[PACKET HANDLER] [{}] Handling Close Channel Response");
      co_await handle_close_channel_response(std::move(message), std::move(connection),
                                             std::move(relay), std::move(input_log));
      co_return;
    case ControlMessageKind::OpenResponse:
      MCE_INPUT_LOG_DEBUG(input_log, Category::PacketHandler,
                          "[PACKET HANDLER] [{}] Detected MossyConduit Response Packet");
      MCE_INPUT_LOG_INFO(input_log, Category::PacketHandler,
                         "[PACKET HANDLER] [{}] Handling Open Channel Response");
      co_await handle_open_channel_response(std::move(message), std::move(connection),
                                            std::move(relay), std::move(input_log));
      co_return;
    // A response whose type is not known is logged and dropped, as is a packet that is not
    // recognised at all; the sender gets no answer in either case.
    case ControlMessageKind::UnknownResponse:
      MCE_INPUT_LOG_DEBUG(input_log, Category::PacketHandler,
                          "[PACKET HANDLER] [{}] Detected MossyConduit Response Packet");
      MCE_INPUT_LOG_ERROR(input_log, Category::PacketHandler,
                          "[PACKET HANDLER] [{}] Unknown Request-Type in MossyConduit Response");
      co_return;
    case ControlMessageKind::NotRecognised:
      MCE_INPUT_LOG_ERROR(input_log, Category::PacketHandler,
                          "[PACKET HANDLER] [{}] Unknown control packet type");
      co_return;
  }
}

// Runs the checks in order and creates the session only after the last of them, so a refusal
// before that point leaves nothing in the session list. Each refusal adds to a channels_refused
// counter under its reason, and this handler sends the initiator nothing, whether it refuses or
// forwards.
asio::awaitable<void> handle_open_channel_request(std::string message,
                                                  std::shared_ptr<transport::Session> connection,
                                                  RelayObjects relay,
                                                  std::shared_ptr<InputLog> input_log) {
  MCE_INPUT_LOG_INFO(input_log, Category::ChannelSession,
                     "[CHANNEL SESSION] [{}] Handling Open Channel Request");
  const std::string channel_uuid = open_request_channel_uuid(message);
  if (channel_uuid.empty()) {
    MCE_INPUT_LOG_ERROR(input_log, Category::ChannelSession,
                        "[CHANNEL SESSION] [{}] Invalid Channel UUID");
    metrics::edge().channels_refused[metrics::ChannelRefusal::InvalidRequest].inc();
    co_return;
  }
  auto authorization = relay.channel_mapper.get_channel_authorization_by_uuid(channel_uuid);
  if (!authorization) {
    MCE_INPUT_LOG_ERROR(input_log, Category::ChannelSession,
                        "[CHANNEL SESSION] [{}] Channel UUID not found: {}", channel_uuid);
    metrics::edge().channels_refused[metrics::ChannelRefusal::NotAuthorized].inc();
    co_return;
  }
  // Only the authorization's initiator end may open the channel; to anyone else the channel does
  // not exist.
  auto initiator = co_await relay.directory->find_end(authorization->initiator_end_uuid);
  // Compares connection ids, not just end names: the request must arrive on the very connection
  // the directory holds for the initiator. A mismatch gives the same log text and the same refusal
  // reason as an unknown channel.
  if (!initiator || !initiator->connection ||
      initiator->connection->connection_id() != connection->connection_id()) {
    MCE_INPUT_LOG_ERROR(input_log, Category::ChannelSession,
                        "[CHANNEL SESSION] [{}] Channel UUID not found: {}", channel_uuid);
    metrics::edge().channels_refused[metrics::ChannelRefusal::NotAuthorized].inc();
    co_return;
  }
  // The initiator picks its own instance id, whereas the responder's is generated further down.
  // The close handlers later use these ids to tell which side is speaking.
  auto initiator_instance_id = get_header_value(message, "Channel-Instance-Id");
  if (!initiator_instance_id) {
    MCE_INPUT_LOG_ERROR(input_log, Category::ChannelSession,
                        "[CHANNEL SESSION] [{}] Channel-Instance-Id header missing");
    metrics::edge().channels_refused[metrics::ChannelRefusal::InvalidRequest].inc();
    co_return;
  }
  // One end may not make the edge forward or hold without bound: over its rate, its request is
  // refused here, before any state is made.
  const std::string& initiator_end = authorization->initiator_end_uuid;
  // Without an end_admission object there is no rate limit. The check comes before the responder
  // lookup, so requests for a peer that is not connected go through it as well.
  if (relay.end_admission && !relay.end_admission->take_open_request(initiator_end)) {
    metrics::edge().channels_refused[metrics::ChannelRefusal::EndOverLimit].inc();
    std::uint64_t refused = 0;
    // The metric above counts every refusal, while the log line appears only when
    // should_log_refusal agrees. It is written outside the connection's input log budget.
    if (relay.end_admission->should_log_refusal(initiator_end, refused)) {
      MCE_LOG_WARN(Category::ChannelSession,
                   "[CHANNEL SESSION] [{}] Open request refused: end {} is over its limit of {} "
                   "open requests per second ({} refused)",
                   initiator_end, relay.end_admission->limits().open_requests_per_second, refused);
    }
    co_return;
  }
  auto responder = co_await relay.directory->find_end(authorization->responder_end_uuid);
  // The responder must be registered now; a request for an absent peer is refused rather than kept
  // until it connects.
  if (!responder) {
    MCE_INPUT_LOG_ERROR(input_log, Category::ChannelSession,
                        "[CHANNEL SESSION] [{}] Peer End not found: {}",
                        authorization->responder_end_uuid);
    metrics::edge().channels_refused[metrics::ChannelRefusal::PeerNotConnected].inc();
    co_return;
  }
  auto responder_instance_id = generate_uuid_v4();
  if (!responder_instance_id) {
    MCE_INPUT_LOG_ERROR(input_log, Category::ChannelSession,
                        "[CHANNEL SESSION] [{}] Error generating responder instance id: {}",
                        responder_instance_id.message());
    metrics::edge().channels_refused[metrics::ChannelRefusal::Internal].inc();
    co_return;
  }

  // The end names come from the authorization and not from the message, so a request cannot name
  // other parties for the channel.
  ChannelSession session;
  session.channel_uuid = channel_uuid;
  session.initiator_instance_id = *initiator_instance_id;
  session.responder_instance_id = *responder_instance_id;
  session.initiator_end_uuid = authorization->initiator_end_uuid;
  session.responder_end_uuid = authorization->responder_end_uuid;
  note_connection(session.initiator_connection_ids, connection->connection_id());
  // The contact may have no connection, in which case no responder connection id is noted and the
  // request still goes on to be delivered.
  if (responder->connection) {
    note_connection(session.responder_connection_ids, responder->connection->connection_id());
  }
  session.destination_port = authorization->destination_port;
  session.protocol = authorization->protocol;
  // Stamped before the session enters the list, so whoever finds it there already sees a current
  // activity time.
  session.last_activity_ms->store(epoch_millis_now());
  // Without end_admission the bound becomes the largest std::size_t value, which no real count of
  // pending sessions exceeds.
  const std::size_t max_pending = relay.end_admission
                                      ? relay.end_admission->limits().pending_sessions_per_end
                                      : static_cast<std::size_t>(-1);
  // The session is added before the request is forwarded, so it is already in the list when the
  // responder reacts. It is moved from here, which is why the code below uses the local
  // channel_uuid and responder_instance_id instead.
  switch (co_await relay.session_list->add_session_bounded(std::move(session), max_pending)) {
    case SessionList::AddOutcome::Added:
      // Counts sessions added to the list; the responder has not yet answered at this point.
      metrics::edge().channels_opened.inc();
      break;
    // Shares the EndOverLimit reason with the rate check above, so the metric does not separate
    // the two; the log texts do.
    case SessionList::AddOutcome::TooManyPending: {
      metrics::edge().channels_refused[metrics::ChannelRefusal::EndOverLimit].inc();
      std::uint64_t refused = 0;
      if (relay.end_admission->should_log_refusal(initiator_end, refused)) {
        MCE_LOG_WARN(Category::ChannelSession,
                     "[CHANNEL SESSION] [{}] Open request refused: end {} already has {} channel "
                     "requests waiting for their responder ({} refused)",
                     initiator_end, max_pending, refused);
      }
      co_return;
    }
  }

  // The forwarded request carries the responder's instance id, not the one the initiator sent, so
  // each side gets an id of its own for the channel.
  const std::string forward = build_open_request(channel_uuid, *responder_instance_id);
  MCE_INPUT_LOG_DEBUG(input_log, Category::ChannelSession,
                      "[CHANNEL SESSION] [{}] Forwarding open request to peer for channel {}",
                      channel_uuid);
  relay.directory->deliver(*responder, forward);
  MCE_INPUT_LOG_DEBUG(input_log, Category::ChannelSession,
                      "[CHANNEL SESSION] [{}] Forwarded open request to peer for channel {}",
                      channel_uuid);
}

namespace {
// The end UUID registered with the connection a message arrived on.
asio::awaitable<std::optional<EndContact>> sender_of(
    const RelayObjects& relay, const std::shared_ptr<transport::Session>& connection) {
  // Not a coroutine itself: the connection id is read during the call and the directory's
  // awaitable is handed on, so the connection reference is not needed once it returns. The result
  // is empty when no end is registered under that connection.
  return relay.directory->find_end_by_connection(connection->connection_id());
}
}  // namespace

// Forwards the wish to close and leaves the session in the list with its relay untouched. The
// session goes when the peer's successful response reaches handle_close_channel_response.
asio::awaitable<void> handle_close_channel_request(std::string message,
                                                   std::shared_ptr<transport::Session> connection,
                                                   RelayObjects relay,
                                                   std::shared_ptr<InputLog> input_log) {
  MCE_INPUT_LOG_INFO(input_log, Category::ChannelSession,
                     "[CHANNEL SESSION] [{}] Handling Close Channel Request");
  const auto target = close_request_target(message);
  MCE_INPUT_LOG_INFO(input_log, Category::ChannelSession,
                     "[CHANNEL SESSION] [{}] Requested Channel UUID: {}, Instance ID: {}",
                     target.channel_uuid, target.instance_id);

  auto sender = co_await sender_of(relay, connection);
  std::optional<ChannelSession> session;
  if (sender) {
    const std::string& end = sender->end_uuid;
    // An end can close a channel only by its own instance id. If end A holds I1 and end B holds
    // R1, A naming I1 matches, but A naming R1 does not, because R1 must come from B. The lambda's
    // references stay valid across the await since target and sender live in this coroutine's
    // frame.
    session = co_await relay.session_list->find_session([&](const ChannelSession& s) {
      if (s.channel_uuid != target.channel_uuid) return false;
      return (s.initiator_instance_id == target.instance_id && s.initiator_end_uuid == end) ||
             (s.responder_instance_id == target.instance_id && s.responder_end_uuid == end);
    });
  }
  if (!session) {
    MCE_INPUT_LOG_ERROR(
        input_log, Category::ChannelSession,
        "[CHANNEL SESSION] [{}] No matching channel session found for Channel-UUID and "
        "Instance ID");
    // An answer needs a contact to go to, so a sender that is not registered gets none. A missing
    // sender also leaves session empty, so past this block sender can be dereferenced.
    if (sender) {
      const std::string answer = build_not_found_response(target.instance_id);
      relay.directory->deliver(*sender, answer);
    }
    co_return;
  }

  std::string peer_end;
  // The search accepted the session for one of two reasons, so failing the initiator test means
  // that the sender is the responder.
  if (session->initiator_instance_id == target.instance_id &&
      session->initiator_end_uuid == sender->end_uuid) {
    MCE_INPUT_LOG_INFO(input_log, Category::ChannelSession,
                       "[CHANNEL SESSION] [{}] Close Channel Request is from the Initiator End");
    peer_end = text_or_empty(session->responder_end_uuid);
  } else {
    MCE_INPUT_LOG_INFO(input_log, Category::ChannelSession,
                       "[CHANNEL SESSION] [{}] Close Channel Request is from the Responder End");
    peer_end = text_or_empty(session->initiator_end_uuid);
  }
  auto peer = co_await relay.directory->find_end(peer_end);
  if (!peer) {
    MCE_INPUT_LOG_ERROR(input_log, Category::ChannelSession,
                        "[CHANNEL SESSION] [{}] Peer End not found: {}", peer_end);
    co_return;
  }
  MCE_INPUT_LOG_DEBUG(input_log, Category::ChannelSession,
                      "[CHANNEL SESSION] [{}] Forwarding close request to peer {}", peer_end);
  const std::string forward = build_close_request(target.channel_uuid, target.instance_id);
  relay.directory->deliver(*peer, forward);
  MCE_INPUT_LOG_DEBUG(input_log, Category::ChannelSession,
                      "[CHANNEL SESSION] [{}] Forwarded close request to peer {}", peer_end);
}

// Completes a close: the side that was asked has agreed, so the session is removed, the end of the
// channel is recorded and the other side gets its response.
asio::awaitable<void> handle_close_channel_response(std::string message,
                                                    std::shared_ptr<transport::Session> connection,
                                                    RelayObjects relay,
                                                    std::shared_ptr<InputLog> input_log) {
  // A response with no usable status counts as 0 and takes the failure path below, like any status
  // other than 200; the session then stays in the list.
  const std::uint16_t status = get_status_code_from_response(message).value_or(0);
  const std::string instance_id = get_header_value(message, "Channel-Instance-Id").value_or("");
  if (status != 200) {
    MCE_INPUT_LOG_ERROR(input_log, Category::ChannelSession,
                        "[CHANNEL SESSION] [{}] Close Channel failed with status code: {}", status);
    co_return;
  }
  auto sender = co_await sender_of(relay, connection);
  std::optional<ChannelSession> session;
  if (sender) {
    const std::string& end = sender->end_uuid;
    // Unlike a close request, the response is matched without a channel UUID: the instance id
    // together with the sender's end picks the session.
    session = co_await relay.session_list->find_session([&](const ChannelSession& s) {
      return (s.initiator_instance_id == instance_id && s.initiator_end_uuid == end) ||
             (s.responder_instance_id == instance_id && s.responder_end_uuid == end);
    });
  }
  if (!session) {
    MCE_INPUT_LOG_ERROR(
        input_log, Category::ChannelSession,
        "[CHANNEL SESSION] [{}] No matching channel session found for close response");
    co_return;
  }

  // These are copies because both are needed after the session has been reset further down.
  std::string peer_end, peer_instance_id;
  if (session->initiator_instance_id == instance_id &&
      session->initiator_end_uuid == sender->end_uuid) {
    MCE_INPUT_LOG_INFO(input_log, Category::ChannelSession,
                       "[CHANNEL SESSION] [{}] Close Channel Response is from the Initiator End");
    peer_end = text_or_empty(session->responder_end_uuid);
    peer_instance_id = text_or_empty(session->responder_instance_id);
  } else {
    MCE_INPUT_LOG_INFO(input_log, Category::ChannelSession,
                       "[CHANNEL SESSION] [{}] Close Channel Response is from the Responder End");
    peer_end = text_or_empty(session->initiator_end_uuid);
    peer_instance_id = text_or_empty(session->initiator_instance_id);
  }
  auto peer = co_await relay.directory->find_end(peer_end);
  if (!peer) {
    MCE_INPUT_LOG_ERROR(input_log, Category::ChannelSession,
                        "[CHANNEL SESSION] [{}] Peer End not found: {}", peer_end);
    co_return;
  }
  // The removal stops the channel's relay before the "End" record reads the counters, so the
  // record counts every byte that was relayed and no byte passes the edge afterwards. A session
  // another removal took meanwhile was stopped by that removal.
  co_await relay.session_list->remove_session_by_instances(
      session->initiator_instance_id, session->responder_instance_id, ChannelEnding::Closed);
  stop_channel_relay(*session, ChannelEnding::Closed);
  // The log callback is optional. The record can still be written after the removal because
  // find_session gave this handler its own ChannelSession.
  if (relay.session_log) relay.session_log("End", *session);
  session.reset();  // our copy's streams go too
  // The answer names the receiving end's own instance. If B confirms with R1, A is the peer and
  // gets I1, the id it knows the channel by.
  const std::string answer = build_close_response(peer_instance_id);
  relay.directory->deliver(*peer, answer);
}

}  // namespace mce::relay
