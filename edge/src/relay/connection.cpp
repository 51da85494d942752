#include "relay/connection.h"

#include "debug_logging/debug_logging.h"
#include "relay/control_framing.h"
#include "relay/control_handlers.h"
#include "relay/input_log.h"
#include "relay/on_loop.h"
#include "relay/spawn.h"

namespace mce::relay {

using log::Category;

std::string identify_end(const transport::PeerIdentity& identity) {
  if (!identity.has_certificate) return {};
  MCE_LOG_INFO(Category::ChannelSession, "[CHANNEL SESSION] [{}] Client Certificate Checking");
  if (!identity.has_subject_alt_name) {
    MCE_LOG_INFO(Category::ChannelSession,
                 "[CHANNEL SESSION] [{}] No Subject Alternative Name found");
    return {};
  }
  for (const auto& name : identity.dns_names) {
    MCE_LOG_INFO(Category::ChannelSession, "[CHANNEL SESSION] [{}] Client SAN DNS: {}", name);
  }
  return identity.dns_names.empty() ? std::string() : identity.dns_names.back();
}

asio::awaitable<void> handle_incoming_session(std::shared_ptr<transport::IncomingSession> incoming,
                                              RelayObjects relay) {
  // Nobody is identified yet: these lines draw from the budget all such connections share.
  MCE_INPUT_LOG_INFO(relay.handshake_log, Category::ChannelSession,
                     "[CHANNEL SESSION] [{}] New incoming session from: {}",
                     incoming->remote_address());
  auto session = co_await incoming->accept();
  incoming.reset();
  if (!session) {
    MCE_INPUT_LOG_ERROR(relay.handshake_log, Category::ChannelSession,
                        "[CHANNEL SESSION] [{}] Error accepting incoming session: {}",
                        session.message());
    co_return;
  }
  co_await handle_connection(std::move(*session), std::move(relay));
}

asio::awaitable<void> handle_connection(std::shared_ptr<transport::Session> connection,
                                        RelayObjects relay) {
  // The registry and the handlers of other loops hold the session too (to open a stream on it,
  // to close it); whichever lets go last, it is released on its own loop.
  asio::any_io_executor own_loop = connection->executor();
  connection = released_on(std::move(own_loop), std::move(connection));
  const std::uint64_t connection_id = connection->connection_id();
  const std::string end_uuid = identify_end(connection->peer_identity());
  MCE_LOG_INFO(Category::ChannelSession,
               "[CHANNEL SESSION] [{}] New connection from: {} (end UUID: {})",
               connection->remote_address(), end_uuid);

  auto control = co_await connection->open_bi();
  if (!control) {
    MCE_LOG_ERROR(Category::BaseWebtransport,
                  "[BASE WEBTRANSPORT] [{}] Error opening bidirectional stream: {}",
                  control.message());
    co_return;
  }
  MCE_LOG_INFO(Category::BaseWebtransport,
               "[BASE WEBTRANSPORT] [{}] Control Channel established, send_stream_id: {}, "
               "recv_stream_id: {}",
               control->send->id(), control->recv->id());
  SharedSend control_send = share_send(std::move(control->send));
  std::unique_ptr<transport::RecvStream> control_recv = std::move(control->recv);
  co_await relay.directory->register_end(
      end_uuid, connection, control_send,
      relay.end_admission ? relay.end_admission->limits() : EndLimits{});

  // The end's control handlers and the acceptance of its streams run on its connection's loop,
  // as this task does.
  const asio::any_io_executor executor = connection->executor();
  spawn_detached(executor, accept_bi_streams(connection, relay));
  // What this end's control messages make the edge write to its log is bounded (input_log.h).
  const auto input_log =
      InputLog::create(executor, connection_id, end_uuid,
                       (relay.end_admission ? relay.end_admission->limits() : EndLimits{})
                           .control_log_lines_per_second);

  ControlReadBuffer buffer;
  for (;;) {
    auto read = co_await control_recv->read_some(buffer.free_space());
    if (!read && !read.error().clean_close) {
      MCE_LOG_ERROR(Category::BaseWebtransport,
                    "[BASE WEBTRANSPORT] [{}] Error reading from client: {}", read.message());
      break;
    }
    // An end that hangs up without an error code has closed the connection as surely as one
    // that finishes its control stream.
    if (!read || *read == 0) {
      MCE_LOG_INFO(Category::BaseWebtransport,
                   "[BASE WEBTRANSPORT] [{}] Client closed the connection");
      break;
    }
    MCE_INPUT_LOG_DEBUG(input_log, Category::BaseWebtransport,
                        "[BASE WEBTRANSPORT] [{}] Received {} bytes from client", *read);
    buffer.commit(*read, [&](std::span<std::uint8_t> bytes, std::size_t queued) {
      return handle_control_packets(executor, bytes, queued, connection, relay, input_log);
    });
  }
  input_log->report_suppressed();

  co_await relay.session_list->remove_sessions_of_end(end_uuid, connection_id, relay.session_log);
  MCE_LOG_INFO(Category::BaseWebtransport,
               "[BASE WEBTRANSPORT] [{}] Ending handle_connection for connection: {}",
               connection_id);
  control_recv.reset();
  control_send.reset();
  connection.reset();
  MCE_LOG_INFO(Category::ChannelSession,
               "[CHANNEL SESSION] [{}] Connection closed: {}, removing it from registrations",
               connection_id);
  co_await relay.directory->unregister_end(end_uuid, connection_id);
  // The end's open-request bucket goes with its last connection, so the table stays as large as
  // the set of connected ends.
  if (relay.end_admission && !co_await relay.directory->find_end(end_uuid)) {
    relay.end_admission->forget(end_uuid);
  }
  // Without its control stream the end can no longer name a stream in an open response, so the
  // streams parked for this connection would never be claimed.
  co_await relay.directory->release_streams(connection_id);
}

asio::awaitable<void> accept_bi_streams(std::shared_ptr<transport::Session> connection,
                                        RelayObjects relay) {
  const std::uint64_t connection_id = connection->connection_id();
  for (;;) {
    auto stream = co_await connection->accept_bi();
    if (!stream) {
      // After a clean close there is nothing more to accept; the read loop reports the close.
      if (!stream.error().clean_close) {
        MCE_LOG_ERROR(Category::BaseWebtransport,
                      "[BASE WEBTRANSPORT] [{}] Error accepting bidirectional stream: {}",
                      stream.message());
      }
      break;
    }
    const std::uint64_t send_id = stream->send->id();
    const std::uint64_t recv_id = stream->recv->id();
    MCE_LOG_INFO(Category::BaseWebtransport,
                 "[BASE WEBTRANSPORT] [{}] Accepted bidirectional stream, send_stream_id: {}, "
                 "recv_stream_id: {}",
                 send_id, recv_id);
    StreamPairKey key = StreamPairKey::of(connection_id, send_id, recv_id);
    StreamPair pair = make_stream_pair(std::move(*stream));
    co_await relay.directory->offer_stream(std::move(key), std::move(pair));
  }
  connection.reset();
  co_await relay.directory->release_streams(connection_id);
}

}  // namespace mce::relay
