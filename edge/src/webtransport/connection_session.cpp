// The WebTransport session: establishing and ending it, the prefix of its streams, and opening
// and accepting streams on it.

#include <fmt/format.h>

#include <asio/post.hpp>

#include "debug_logging/debug_logging.h"
#include "metrics/edge_metrics.h"
#include "webtransport/connection.h"
#include "webtransport/transport_handles.h"
#include "webtransport/varint.h"

namespace mce::webtransport {
namespace {

// Drives the one WebTransport session of a connection from pending to established, failed or
// ended, and lets its streams share that fate. A peer stream comes in through on_wt_prefix_data,
// which reads the session id and then queues the stream for accept_bi, parks it while the session
// is pending, or resets it; establish_session later sorts the parked ones. The waiting coroutines
// look at the shared state again after each wake-up, since an event says only that something
// changed. With the cap below, a 25th stream arriving while 24 are parked is reset.
constexpr std::size_t kMaxParkedStreams = 24;

}  // namespace

void Connection::establish_session(std::int64_t session_id) {
  if (role_ == Role::Server) {
    metrics::edge().handshakes_completed.inc();
    if (tls_resumed_) metrics::edge().sessions_resumed.inc();
  }
  session_state_ = SessionState::Established;
  session_id_ = session_id;
  if (Stream* s = find(session_id)) s->capsules = std::make_unique<CapsuleReader>();
  setup_timer_.cancel();
  std::vector<std::int64_t> parked;
  // Emptying parked_ before the loop means nothing done to a stream below can disturb the walk.
  parked.swap(parked_);
  for (auto id : parked) {
    Stream* s = find(id);
    if (!s) continue;
    // Must be cleared before maybe_erase, which keeps a stream while the flag is set;
    // offer_peer_wt_stream sets it again for a match.
    s->queued_for_accept = false;
    if (s->wt_session == static_cast<std::uint64_t>(session_id)) {
      offer_peer_wt_stream(*s);
    } else {
      reset_stream(*s, kWtSessionGone);
      maybe_erase(id);
    }
  }
  session_ev_.notify();
}

void Connection::end_session(const std::string& reason) {
  // Makes a second call harmless: the first reason stays and no stream is reset twice.
  if (session_ended_) return;
  session_ended_ = true;
  // A session that ends before it was established counts as a failed handshake, and waiters get
  // session_error_.
  if (session_state_ == SessionState::Pending) {
    count_handshake_failure(CloseKind::Other);
    session_state_ = SessionState::Failed;
    session_error_ = reason;
  }
  MCE_LOG_DEBUG(log::Category::BaseWebtransport, "[BASE WEBTRANSPORT] [{}] Session on {} ended: {}",
                remote_address_, reason);
  std::vector<std::int64_t> ids;
  for (auto& [id, s] : streams_) {
    if (s->kind == Kind::Wt || s->kind == Kind::WtPrefix) ids.push_back(id);
  }
  for (auto id : ids) {
    if (Stream* s = find(id)) {
      if (!s->quic_closed) reset_stream(*s, kWtSessionGone);
      // reset_stream wakes nobody, so a reader or writer suspended on this stream would otherwise
      // never see that it ended.
      s->read_ev.notify();
      s->write_ev.notify();
    }
  }
  // Streams not yet taken by accept_bi() are gone with the session.
  for (auto id : accept_queue_) {
    if (Stream* s = find(id)) {
      s->queued_for_accept = false;
      maybe_erase(id);
    }
  }
  accept_queue_.clear();
  // Set before the events fire, because wait_session and open_bi report it.
  close_reason_ = reason;
  accept_ev_.notify();
  session_ev_.notify();
  // One session per connection: with it gone, the connection has no further use.
  asio::post(io_, [self = shared_from_this(), reason] { self->close(kH3NoError, reason); });
}

std::uint64_t Connection::on_wt_prefix_data(Stream& s, bool fin,
                                            std::span<const std::uint8_t> data) {
  std::size_t before = data.size();
  auto sid = take_varint(s, data);
  // Prefix bytes never reach a reader, so their credit is returned here: if 10 bytes arrive and 8
  // are left after the id, 2 are credited.
  credit(s.id, before - data.size());
  // An id cut short waits for more data, unless the stream has ended and it can never be
  // completed.
  if (!sid) {
    if (fin) reset_stream(s, kH3MessageError);
    return 0;
  }
  s.kind = Kind::Wt;
  s.wt_session = *sid;
  // Payload behind the prefix is stored before the stream is offered; if the stream is refused
  // instead, stop_reading returns its credit.
  on_wt_data(s, fin, data);
  if (session_state_ == SessionState::Established && !session_ended_) {
    if (*sid == static_cast<std::uint64_t>(session_id_)) {
      offer_peer_wt_stream(s);
    } else {
      reset_stream(s, kWtSessionGone);
    }
  } else if (session_state_ == SessionState::Pending) {
    // The stream overtook its CONNECT (server) or the CONNECT's answer (client): keep it, without
    // credit, until the session is decided.
    if (parked_.size() >= kMaxParkedStreams) {
      reset_stream(s, kWtBufferedStreamRejected);
    } else {
      // Keeps maybe_erase from dropping the stream if the peer closes it while it is parked.
      s.queued_for_accept = true;
      parked_.push_back(s.id);
    }
  } else {
    reset_stream(s, kWtSessionGone);
  }
  return 0;
}

void Connection::on_wt_data(Stream& s, bool fin, std::span<const std::uint8_t> data) {
  if (s.recv_released) {
    credit(s.id, data.size());
    return;
  }
  if (!data.empty()) s.rx.append(data);
  if (fin) s.rx_fin = true;
  if (!data.empty() || fin) s.read_ev.notify();
}

void Connection::offer_peer_wt_stream(Stream& s) {
  s.queued_for_accept = true;
  accept_queue_.push_back(s.id);
  accept_ev_.notify();
}

transport::BidiStream Connection::make_handles(Stream& s) {
  // Each flag stands for one half; the stream record outlives its QUIC stream until release_recv
  // and release_send have cleared both.
  s.recv_held = true;
  s.send_held = true;
  s.handed_out = true;
  add_holder();
  add_holder();
  return make_stream_handles(shared_from_this(), s.id);
}
// ---------------------------------------------------------------------------------------------
// Calls from the session object

asio::awaitable<Result<void>> Connection::wait_session() {
  auto self = shared_from_this();
  for (;;) {
    // Failed is tested before session_ended_, since a session ended while pending sets both.
    if (session_state_ == SessionState::Established && !session_ended_) co_return Result<void>{};
    if (session_state_ == SessionState::Failed) co_return make_error(session_error_);
    if (session_ended_) co_return make_error(close_reason_);
    if (state_ >= State::Closing) co_return make_error(close_reason_);
    co_await session_ev_.wait();
  }
}

asio::awaitable<Result<transport::BidiStream>> Connection::open_bi() {
  auto self = shared_from_this();
  for (;;) {
    if (state_ >= State::Closing) co_return closed_error("connection closed");
    if (session_ended_ || session_state_ != SessionState::Established) {
      co_return make_error("no WebTransport session: " +
                           (close_reason_.empty() ? session_error_ : close_reason_));
    }
    std::int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
      // The peer's stream limit is used up. After the wait everything is checked again, as the
      // session may have ended meanwhile.
      co_await streams_ev_.wait();
      continue;
    }
    if (rv != 0) co_return make_error(fmt::format("cannot open stream: {}", ngtcp2_strerror(rv)));
    Stream& s = get_or_create(id);
    s.kind = Kind::Wt;
    // The prefix is queued before the caller gets a handle, so it precedes any payload. It is not
    // held back by the send buffer bounds.
    std::vector<std::uint8_t> head;
    append_varint(head, kWtBidiSignal);
    append_varint(head, static_cast<std::uint64_t>(session_id_));
    queue_send(s, head);
    schedule_write();
    co_return make_handles(s);
  }
}

asio::awaitable<Result<transport::BidiStream>> Connection::accept_bi() {
  auto self = shared_from_this();
  for (;;) {
    // Streams already queued are handed out before the closing state is looked at.
    while (!accept_queue_.empty()) {
      std::int64_t id = accept_queue_.front();
      accept_queue_.pop_front();
      Stream* s = find(id);
      if (!s) continue;
      s->queued_for_accept = false;
      co_return make_handles(*s);
    }
    if (state_ >= State::Closing) co_return closed_error("connection closed");
    if (session_ended_) co_return closed_error("session ended");
    if (session_state_ == SessionState::Failed) co_return make_error(session_error_);
    co_await accept_ev_.wait();
  }
}

}  // namespace mce::webtransport
