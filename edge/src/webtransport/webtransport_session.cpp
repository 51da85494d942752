// The WebTransport session: establishing and ending it, the peer's streams that name it, and
// opening and accepting streams on it.

#include "webtransport/webtransport_session.h"

#include <fmt/format.h>
#include <ngtcp2/ngtcp2.h>

#include "debug_logging/debug_logging.h"
#include "metrics/edge_metrics.h"
#include "webtransport/h3_codec.h"
#include "webtransport/varint.h"

namespace mce::webtransport {
namespace {

// Bounds how many peer streams can wait while the session is pending: with 24 parked, the 25th is
// reset by on_peer_stream().
constexpr std::size_t kMaxParkedStreams = 24;

}  // namespace

WebTransportSession::WebTransportSession(StreamIo& io, const asio::any_io_executor& ex)
    : io_(io), session_ev_(ex), accept_ev_(ex) {}

// Settles the streams that arrived early. With session 4, a parked stream naming 4 goes to the
// accept queue, while one naming 8 is reset and its hold released, since accept_bi() will never
// see it. The list is swapped out first, so the loop runs over a local copy and parked_ is left
// empty.
void WebTransportSession::establish(std::int64_t session_id) {
  io_.session_established();
  state_ = State::Established;
  id_ = session_id;
  std::vector<Parked> parked;
  parked.swap(parked_);
  for (const Parked& p : parked) {
    if (p.target == static_cast<std::uint64_t>(session_id)) {
      offer(p.id);
    } else {
      io_.reset_stream(p.id, kWtSessionGone);
      io_.hold_for_accept(p.id, false);
    }
  }
  session_ev_.notify();
}

void WebTransportSession::fail(std::string error) {
  state_ = State::Failed;
  error_ = std::move(error);
  session_ev_.notify();
}

// Runs once: ended_ is set before any call through io_, so a repeated or nested call returns at
// once. An established session keeps its state and is told apart by ended_, while a pending one
// becomes Failed with the reason as its error.
void WebTransportSession::end(const std::string& reason) {
  if (ended_) return;
  ended_ = true;
  if (state_ == State::Pending) {
    count_failure(CloseKind::Other);
    state_ = State::Failed;
    error_ = reason;
  }
  MCE_LOG_DEBUG(log::Category::BaseWebtransport, "[BASE WEBTRANSPORT] [{}] Session on {} ended: {}",
                io_.remote_address(), reason);
  io_.reset_session_streams(kWtSessionGone);
  // Streams not yet taken by accept_bi() are gone with the session.
  for (auto id : accept_queue_) io_.hold_for_accept(id, false);
  accept_queue_.clear();
  // Notified only after the queue is emptied, so a woken accept_bi() finds no stream and reports
  // the end instead.
  accept_ev_.notify();
  session_ev_.notify();
  // One session per connection: with it gone, the connection has no further use.
  io_.session_ended(reason);
}

// Acts only on a pending session. Both this and end() leave Pending as they count, so one
// connection is not counted twice. It wakes nobody itself; waiters see the failure at their next
// notification, such as wake_all().
void WebTransportSession::on_connection_closing(const CloseReason& reason) {
  if (state_ != State::Pending) return;
  count_failure(reason.kind);
  state_ = State::Failed;
  error_ = reason.text;
}

// Client connections are not counted. CloseKind::Other keeps the initial value, Closed.
void WebTransportSession::count_failure(CloseKind kind) const {
  if (!io_.is_server()) return;
  using metrics::HandshakeFailure;
  HandshakeFailure why = HandshakeFailure::Closed;
  switch (kind) {
    case CloseKind::TlsFailed:
      why = HandshakeFailure::Tls;
      break;
    case CloseKind::HandshakeTimeout:
      why = HandshakeFailure::HandshakeTimeout;
      break;
    case CloseKind::SessionTimeout:
      why = HandshakeFailure::SessionTimeout;
      break;
    case CloseKind::Other:
      break;
  }
  metrics::edge().handshakes_failed[why].inc();
}

void WebTransportSession::on_peer_stream(std::int64_t id, std::uint64_t target) {
  if (state_ == State::Established && !ended_) {
    if (target == static_cast<std::uint64_t>(id_)) {
      offer(id);
    } else {
      io_.reset_stream(id, kWtSessionGone);
    }
  } else if (state_ == State::Pending) {
    // The stream overtook its CONNECT (server) or the CONNECT's answer (client): keep it, without
    // credit, until the session is decided.
    if (parked_.size() >= kMaxParkedStreams) {
      io_.reset_stream(id, kWtBufferedStreamRejected);
    } else {
      io_.hold_for_accept(id, true);
      parked_.push_back({id, target});
    }
  } else {
    io_.reset_stream(id, kWtSessionGone);
  }
}

// The accept queue is first in, first out. A parked stream arrives here already held, so for it
// the hold is requested a second time.
void WebTransportSession::offer(std::int64_t id) {
  io_.hold_for_accept(id, true);
  accept_queue_.push_back(id);
  accept_ev_.notify();
}

void WebTransportSession::wake_all() {
  session_ev_.notify();
  accept_ev_.notify();
}

// ---------------------------------------------------------------------------------------------
// Calls from the session object. The caller keeps the connection (and so this) alive.

asio::awaitable<Result<void>> WebTransportSession::wait() {
  // An event only means something changed, so every wake-up checks the state again. Failed is
  // tested before ended_ because a session ended while pending has both, and its own error_ is the
  // one to return.
  for (;;) {
    if (state_ == State::Established && !ended_) co_return Result<void>{};
    if (state_ == State::Failed) co_return make_error(error_);
    if (ended_) co_return make_error(io_.close_reason());
    if (io_.is_closed()) co_return make_error(io_.close_reason());
    co_await session_ev_.wait();
  }
}

asio::awaitable<Result<transport::BidiStream>> WebTransportSession::open_bi() {
  for (;;) {
    if (io_.is_closed()) co_return io_.closed_error("connection closed");
    if (ended_ || state_ != State::Established) {
      co_return make_error("no WebTransport session: " +
                           (io_.close_reason().empty() ? error_ : io_.close_reason()));
    }
    std::int64_t id = -1;
    int rv = io_.open_bidi(&id);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
      // The session or connection can end during this wait, so the loop starts over with all
      // checks before trying to open again.
      co_await io_.wait_bidi_credit();
      continue;
    }
    if (rv != 0) co_return make_error(fmt::format("cannot open stream: {}", ngtcp2_strerror(rv)));
    io_.mark_session_stream(id);
    io_.carry_bytes(id, {}, false);
    // The stream starts with two varints, the signal and the session id: id 4 takes one byte (04),
    // id 64 takes two (40 40). They are queued before the handles exist, so no application data
    // can precede them.
    std::vector<std::uint8_t> head;
    append_varint(head, kWtBidiSignal);
    append_varint(head, static_cast<std::uint64_t>(id_));
    io_.send(id, head);
    io_.schedule_write();
    auto handles = io_.hand_out(id);
    if (!handles) co_return make_error("stream is gone");
    co_return std::move(*handles);
  }
}

asio::awaitable<Result<transport::BidiStream>> WebTransportSession::accept_bi() {
  for (;;) {
    // Queued streams are served before the closed and ended checks. An id whose stream yields no
    // handles is dropped and the next one tried.
    while (!accept_queue_.empty()) {
      std::int64_t id = accept_queue_.front();
      accept_queue_.pop_front();
      if (auto handles = io_.hand_out(id)) co_return std::move(*handles);
    }
    if (io_.is_closed()) co_return io_.closed_error("connection closed");
    if (ended_) co_return io_.closed_error("session ended");
    if (state_ == State::Failed) co_return make_error(error_);
    co_await accept_ev_.wait();
  }
}

}  // namespace mce::webtransport
