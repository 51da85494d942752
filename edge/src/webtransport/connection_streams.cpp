// The stream registry and flow control: stream state, credit returned to the peer as data is
// read, the send buffer bounds, and the calls the stream halves make.

#include <fmt/format.h>

#include <algorithm>

#include "webtransport/connection.h"
#include "webtransport/http3_layer.h"
#include "webtransport/transport_handles.h"

namespace mce::webtransport {

// ---------------------------------------------------------------------------------------------
// QUIC stream events

int Connection::cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id,
                                    std::uint64_t, const std::uint8_t* data, std::size_t len,
                                    void* user, void*) {
  auto* c = static_cast<Connection*>(user);
  return c->on_stream_data(id, flags & NGTCP2_STREAM_DATA_FLAG_FIN, {data, len});
}

int Connection::on_stream_data(std::int64_t id, bool fin, std::span<const std::uint8_t> data) {
  Stream& s = get_or_create(id);
  // Streams switched over by carry_bytes skip the HTTP/3 layer; for the others that layer's result
  // decides what the callback returns.
  if (s.use == Use::SessionBytes) {
    on_session_bytes(s, fin, data);
    return 0;
  }
  return fail_from_upper(h3_->on_stream_data(id, fin, data));
}

int Connection::cb_acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                            std::uint64_t len, void* user, void*) {
  auto* c = static_cast<Connection*>(user);
  Stream* s = c->find(id);
  if (!s) return 0;
  // Acknowledgements arrive in order: the range starts where the previous one ended.
  std::uint64_t end = offset + len;
  // drop_tx moves tx_acked past bytes it discards, so an acknowledgement for them can still come
  // in. With tx_acked at 1000, a range of 100 bytes from offset 900 ends at 1000 and is ignored.
  if (end <= s->tx_acked) return 0;
  std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>(end - s->tx_acked, s->tx.size()));
  // ngtcp2 may need to retransmit from this memory, so bytes leave the buffer only once
  // acknowledged. From tx_acked 1000, a range ending at 1500 drops 500 bytes, or fewer if fewer
  // are held.
  s->tx.drop_front(n);
  s->tx_acked += n;
  c->conn_unacked_ -= n;
  s->write_ev.notify();
  // The strict comparison mirrors the writers, which wait while the count is at or above the
  // window. Clearing the flag limits this to one notification per wait.
  if (c->conn_write_waiting_ && c->conn_unacked_ < c->settings_.connection_send_window) {
    c->conn_write_waiting_ = false;
    c->conn_write_ev_.notify();
  }
  if (c->drain_then_close_) c->check_drained();
  return 0;
}

int Connection::cb_stream_open(ngtcp2_conn*, std::int64_t id, void* user) {
  static_cast<Connection*>(user)->get_or_create(id);
  return 0;
}

int Connection::cb_stream_close(ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t,
                                void* user, void*) {
  auto* c = static_cast<Connection*>(user);
  // ngtcp2 leaves it to the application to give the peer a new stream slot for each one closed.
  // This comes before the lookup, so a stream without a record still returns its slot.
  if (!c->is_local(id)) {
    if (is_bidi(id)) {
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    } else {
      ngtcp2_conn_extend_max_streams_uni(conn, 1);
    }
  }
  Stream* s = c->find(id);
  if (!s) return 0;
  // Set first, as reset_stream, stop_reading and maybe_erase rely on it to know that the QUIC
  // stream no longer exists.
  s->quic_closed = true;
  // Closed with neither FIN nor reset: marking it reset makes a waiting reader fail instead of
  // waiting for data that cannot come.
  if (!s->rx_fin && !s->rx_reset) {
    s->rx_reset = true;
  }
  // No acknowledgement will follow for these bytes, so their share of the connection window is
  // given back now.
  c->drop_tx(*s);
  if (!s->fin_sent && !s->tx_stopped) s->tx_stopped = true;
  s->read_ev.notify();
  s->write_ev.notify();
  // A critical HTTP/3 stream gone is handled by the connection error that follows.
  c->h3_->on_stream_closed(id);
  if (c->drain_then_close_) c->check_drained();
  // Has to come last, since the stream may be destroyed here. If a half is still held, the record
  // stays until that half is released.
  c->maybe_erase(id);
  return 0;
}

int Connection::cb_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code,
                                void* user, void*) {
  auto* c = static_cast<Connection*>(user);
  Stream* s = c->find(id);
  if (!s) return 0;
  s->rx_reset = true;
  s->rx_error = code;
  // What the reader has not taken will never be read: return its credit.
  if (!s->rx.empty()) {
    // Only the connection window is extended: the peer sends nothing more on this stream, but the
    // unread bytes still count against the window all streams share.
    ngtcp2_conn_extend_max_offset(c->conn_, s->rx.size());
    s->rx.clear();
  }
  s->read_ev.notify();
  if (s->use != Use::SessionBytes) return c->fail_from_upper(c->h3_->on_stream_reset(id));
  return 0;
}

// ngtcp2 calls this when *we* stop reading a stream before its end (shutdown_stream_read), not
// when the peer sends STOP_SENDING: our direction of the stream is not affected, so there is
// nothing to do here. The peer's STOP_SENDING makes ngtcp2 reset our direction itself; we learn of
// it as NGTCP2_ERR_STREAM_SHUT_WR when the stream is next written (write_one_packet).
int Connection::cb_stream_stop_sending(ngtcp2_conn*, std::int64_t, std::uint64_t, void*, void*) {
  return 0;
}

int Connection::cb_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user,
                                          void*) {
  auto* c = static_cast<Connection*>(user);
  if (Stream* s = c->find(id)) {
    // The order matters, as mark_sendable passes over a blocked stream.
    s->tx_blocked = false;
    c->mark_sendable(*s);
  }
  return 0;
}

int Connection::cb_extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* user) {
  // Wakes open_bi and wait_bidi_credit, whose callers then try again to open a stream.
  static_cast<Connection*>(user)->streams_ev_.notify();
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Streams

bool Connection::is_local(std::int64_t id) const {
  // The lowest bit of a QUIC stream id names the initiator: 0 for the client, 1 for the server. So
  // id 5 is local on a server and id 4 is not.
  bool server_initiated = (id & 0x1) != 0;
  return server_initiated == (role_ == Role::Server);
}

Connection::Stream* Connection::find(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

Connection::Stream& Connection::get_or_create(std::int64_t id) {
  auto& slot = streams_[id];
  // A new map entry starts as a null pointer and is filled on first use. Since the map holds
  // pointers, a Stream reference stays valid while other streams come and go.
  if (!slot) slot = std::make_unique<Stream>(id, io_.get_executor());
  return *slot;
}

void Connection::maybe_erase(std::int64_t id) {
  Stream* s = find(id);
  if (!s) return;
  // A record goes only when QUIC has closed the stream, neither half is held and it is not waiting
  // to be accepted. Code that clears one of these conditions calls this method afterwards.
  if (!s->quic_closed || s->recv_held || s->send_held || s->queued_for_accept) return;
  drop_tx(*s);
  streams_.erase(id);
  // The stream object is already destroyed here, so only the id is passed on.
  h3_->on_stream_erased(id);
}

// Discards the buffer by counting it as acknowledged. With tx_acked 1000, tx_sent 1200 and 300
// bytes held, conn_unacked_ falls by 300 and both offsets become 1300. Writers on other streams
// may be waiting for that room, hence the wake-up.
void Connection::drop_tx(Stream& s) {
  conn_unacked_ -= s.tx.size();
  s.tx_acked += s.tx.size();
  s.tx.clear();
  s.tx_sent = std::max(s.tx_sent, s.tx_acked);
  if (conn_write_waiting_ && conn_unacked_ < settings_.connection_send_window) {
    conn_write_waiting_ = false;
    conn_write_ev_.notify();
  }
}

void Connection::credit(std::int64_t id, std::size_t n) {
  if (n == 0 || !conn_ || state_ >= State::Closing) return;
  // QUIC counts each byte against the stream's window and the connection's, so both are extended;
  // with only one, the peer would in time stall on the other.
  ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
}

// Checks no bounds; write_all and write_chunk do that before calling. conn_unacked_ has to change
// together with the buffer, because drop_tx later subtracts what is still held.
void Connection::queue_send(Stream& s, std::span<const std::uint8_t> data) {
  s.tx.append(data);
  conn_unacked_ += data.size();
  mark_sendable(s);
}

void Connection::mark_sendable(Stream& s) {
  // in_send_list keeps a stream from being listed twice.
  if (!s.in_send_list && s.has_unsent() && !s.tx_blocked && !s.tx_stopped) {
    s.in_send_list = true;
    send_list_.push_back(s.id);
  }
}

// Ends both directions and discards what is buffered either way. It does not notify read_ev or
// write_ev, so a caller whose stream may have waiters must do so.
void Connection::reset_stream(Stream& s, std::uint64_t code) {
  if (conn_ && state_ < State::Closing && !s.quic_closed) {
    ngtcp2_conn_shutdown_stream(conn_, 0, s.id, code);
  }
  s.tx_stopped = true;
  s.tx_stop_code = code;
  drop_tx(s);
  stop_reading(s, code);
}

void Connection::stop_reading(Stream& s, std::uint64_t code) {
  if (conn_ && state_ < State::Closing && !s.quic_closed && !s.rx_fin && !s.rx_reset) {
    // A unidirectional stream we opened has no receiving side to stop.
    if (is_bidi(s.id) || !is_local(s.id)) ngtcp2_conn_shutdown_stream_read(conn_, 0, s.id, code);
  }
  // From here on, data still arriving is credited and dropped instead of stored.
  s.recv_released = true;
  if (!s.rx.empty()) {
    credit(s.id, s.rx.size());
    s.rx.clear();
  }
}

// ---------------------------------------------------------------------------------------------
// Calls from the stream halves

asio::awaitable<Result<std::size_t>> Connection::read_some(std::int64_t id,
                                                           std::span<std::uint8_t> buf) {
  // Keeps the connection alive while the coroutine is suspended, even if its caller lets go of it.
  auto self = shared_from_this();
  for (;;) {
    // Looked up anew on every turn: the stream may have been erased during the wait, which would
    // leave an old pointer dangling.
    Stream* s = find(id);
    if (!s) co_return make_error("stream is gone");
    if (s->rx_stopped) co_return make_error("stream stopped");
    // Buffered bytes come before FIN or reset, so the reader gets all data ahead of the end. An
    // empty buf also yields 0, which then does not mean end of stream.
    if (!s->rx.empty()) {
      if (buf.empty()) co_return std::size_t{0};
      std::size_t n = s->rx.read(buf);
      credit(id, n);
      // New credit reaches the peer only in a packet, so a write is scheduled even with nothing of
      // our own to send.
      schedule_write();
      co_return n;
    }
    if (s->rx_fin) co_return std::size_t{0};
    if (s->rx_reset) {
      if (state_ >= State::Closing) co_return closed_error("connection closed");
      co_return make_error(fmt::format("stream reset by peer (code {:#x})", s->rx_error));
    }
    if (state_ >= State::Closing) co_return closed_error("connection closed");
    co_await s->read_ev.wait();
  }
}

// Completes once every byte is in the send buffer, not when it is sent; flush waits for that. The
// span is only a view, so the caller's memory must stay valid across the waits.
asio::awaitable<Result<void>> Connection::write_all(std::int64_t id,
                                                    std::span<const std::uint8_t> data) {
  auto self = shared_from_this();
  std::size_t off = 0;
  while (off < data.size()) {
    Stream* s = find(id);
    if (!s) co_return make_error("stream is gone");
    if (state_ >= State::Closing) co_return closed_error("connection closed");
    if (s->tx_stopped) co_return send_stopped_error(*s);
    if (s->fin_queued) co_return make_error("stream already finished");
    std::uint64_t queued = s->tx_unsent();
    if (queued >= settings_.stream_send_buffer) {
      // account_sent wakes the writer once at most half the buffer is unsent, so it resumes with
      // real room rather than after each packet.
      s->writer_waiting = true;
      co_await s->write_ev.wait();
      continue;
    }
    // The second bound is shared by all streams and counts bytes not yet acknowledged, where the
    // first counts one stream's unsent bytes.
    if (conn_unacked_ >= settings_.connection_send_window) {
      conn_write_waiting_ = true;
      co_await conn_write_ev_.wait();
      continue;
    }
    // Both differences are positive thanks to the checks above. With a stream buffer of 100
    // holding 70 unsent and a connection window of 1000 holding 980, room is min(30, 20) = 20; a
    // 50-byte write queues 20 and loops.
    std::size_t room = static_cast<std::size_t>(std::min(
        settings_.stream_send_buffer - queued, settings_.connection_send_window - conn_unacked_));
    std::size_t take = std::min(room, data.size() - off);
    queue_send(*s, data.subspan(off, take));
    off += take;
    schedule_write();
  }
  co_return Result<void>{};
}

namespace {
// The other connection's send queue keeps a block whole only when it holds at least this much;
// a smaller piece is copied there, so that a stream of small messages does not pin a 64 KiB block
// per message in that queue.
constexpr std::size_t kMinHandOver = 16 * 1024;
// Blocks move between ByteQueue and Chunk without copying, so the two sizes must agree.
static_assert(ByteQueue::kBlockSize == transport::kChunkCapacity);
}  // namespace

asio::awaitable<Result<transport::Chunk>> Connection::read_chunk(std::int64_t id) {
  auto self = shared_from_this();
  for (;;) {
    Stream* s = find(id);
    if (!s) co_return make_error("stream is gone");
    if (s->rx_stopped) co_return make_error("stream stopped");
    if (!s->rx.empty()) {
      transport::Chunk chunk;
      if (s->rx.front_size() < kMinHandOver) {
        // A piece this small is copied by the writing side, which then gives the block back at
        // once, so the block goes over as it is rather than being copied here as well. (Many
        // channels at once mean a few packets per stream per read: mostly such pieces.)
        chunk.block = s->rx.pop_front_block(&chunk.begin, &chunk.end);
      } else {
        chunk.block = s->rx.take_front_block(kMinHandOver, &chunk.begin, &chunk.end);
      }
      if (!chunk.block) {
        // The front block could not be handed over, so up to one block of data is copied into a
        // fresh one.
        chunk.block = ByteQueue::take_block();
        chunk.end = s->rx.read(std::span<std::uint8_t>(chunk.block.get(), ByteQueue::kBlockSize));
      }
      credit(id, chunk.size());
      schedule_write();
      co_return chunk;
    }
    // An empty chunk tells the caller that the stream has ended.
    if (s->rx_fin) co_return transport::Chunk{};
    if (s->rx_reset) {
      if (state_ >= State::Closing) co_return make_error("connection closed: " + close_reason_);
      co_return make_error(fmt::format("stream reset by peer (code {:#x})", s->rx_error));
    }
    if (state_ >= State::Closing) co_return make_error("connection closed: " + close_reason_);
    co_await s->read_ev.wait();
  }
}

asio::awaitable<Result<void>> Connection::write_chunk(std::int64_t id, transport::Chunk chunk) {
  auto self = shared_from_this();
  for (;;) {
    Stream* s = find(id);
    if (!s) co_return make_error("stream is gone");
    if (state_ >= State::Closing) co_return make_error("connection closed: " + close_reason_);
    if (s->tx_stopped) co_return send_stopped_error(*s);
    if (s->fin_queued) co_return make_error("stream already finished");
    // Waits as write_all does; once there is room at all, the whole chunk goes in (the bounds
    // are passed by less than one chunk).
    if (s->tx_unsent() >= settings_.stream_send_buffer) {
      s->writer_waiting = true;
      co_await s->write_ev.wait();
      continue;
    }
    if (conn_unacked_ >= settings_.connection_send_window) {
      conn_write_waiting_ = true;
      co_await conn_write_ev_.wait();
      continue;
    }
    const std::size_t n = chunk.size();
    // A small chunk is copied and its block given back at once.
    if (n < kMinHandOver) {
      queue_send(*s, chunk.bytes());
      if (chunk.block) ByteQueue::give_block(std::move(chunk.block));
    } else {
      // The block itself joins the queue, bypassing queue_send, so the accounting and the listing
      // for sending are repeated here.
      s->tx.append_block(std::move(chunk.block), chunk.begin, chunk.end);
      conn_unacked_ += n;
      mark_sendable(*s);
    }
    schedule_write();
    co_return Result<void>{};
  }
}

asio::awaitable<Result<void>> Connection::flush(std::int64_t id) {
  auto self = shared_from_this();
  for (;;) {
    Stream* s = find(id);
    if (!s) co_return make_error("stream is gone");
    // Tested before the offsets: drop_tx brings tx_sent level with tx_acked, so discarded bytes
    // would otherwise pass for sent.
    if (s->tx_stopped) co_return send_stopped_error(*s);
    // Sent means written into packets; the peer need not have acknowledged anything yet.
    if (s->tx_sent >= s->tx_end()) co_return Result<void>{};
    if (state_ >= State::Closing) co_return closed_error("connection closed");
    s->flush_waiting = true;
    co_await s->write_ev.wait();
  }
}

asio::awaitable<Result<void>> Connection::finish(std::int64_t id) {
  auto self = shared_from_this();
  Stream* s = find(id);
  if (!s) co_return make_error("stream is gone");
  if (state_ >= State::Closing) co_return closed_error("connection closed");
  if (s->tx_stopped) co_return send_stopped_error(*s);
  // A repeated finish succeeds without effect. The first only queues the FIN and does not wait for
  // it to go out.
  if (!s->fin_queued) {
    s->fin_queued = true;
    mark_sendable(*s);
    schedule_write();
  }
  co_return Result<void>{};
}

void Connection::stop_recv(std::int64_t id, std::uint32_t code) {
  Stream* s = find(id);
  if (!s || s->rx_stopped) return;
  s->rx_stopped = true;
  stop_reading(*s, wt_error_to_wire(code));
  // The woken reader sees rx_stopped before anything else about the stream and returns an error.
  s->read_ev.notify();
  schedule_write();
}

void Connection::reset_send(std::int64_t id, std::uint32_t code) {
  Stream* s = find(id);
  if (!s || s->tx_stopped) return;
  const std::uint64_t wire = wt_error_to_wire(code);
  // Shuts down the sending direction only, so reading from the stream can go on.
  if (conn_ && state_ < State::Closing && !s->quic_closed) {
    ngtcp2_conn_shutdown_stream_write(conn_, 0, s->id, wire);
  }
  s->tx_stopped = true;
  s->tx_reset = true;
  s->tx_stop_code = wire;
  drop_tx(*s);
  s->write_ev.notify();
  schedule_write();
}

Error Connection::send_stopped_error(const Stream& s) const {
  // reset_send sets tx_reset, which tells our own reset apart from a stop by the peer.
  if (s.tx_reset) return make_error(fmt::format("stream reset (code {:#x})", s.tx_stop_code));
  return make_error(fmt::format("stream stopped by peer (code {:#x})", s.tx_stop_code));
}

void Connection::release_recv(std::int64_t id) {
  Stream* s = find(id);
  if (!s) return;
  s->recv_held = false;
  // If the input is still open, the peer is told to stop, with application code 0. Otherwise only
  // the credit for unread bytes is due.
  if (!s->rx_fin && !s->rx_reset && !s->rx_stopped && !s->quic_closed) {
    stop_reading(*s, wt_error_to_wire(0));
    schedule_write();
  } else if (!s->rx.empty()) {
    credit(id, s->rx.size());
    s->rx.clear();
  }
  s->recv_released = true;
  maybe_erase(id);
}

void Connection::release_send(std::int64_t id) {
  Stream* s = find(id);
  if (!s) return;
  s->send_held = false;
  // A send half let go without finish or reset still ends the stream normally, with a FIN behind
  // the buffered bytes.
  if (!s->fin_queued && !s->tx_stopped && !s->quic_closed) {
    s->fin_queued = true;
    mark_sendable(*s);
    schedule_write();
  }
  maybe_erase(id);
}

bool Connection::send_idle() const {
  for (const auto& [id, s] : streams_) {
    // Local control streams are left out, so their unacknowledged data does not count as pending
    // work.
    if (s->use == Use::LocalControl || s->tx_stopped || s->quic_closed) continue;
    // Bytes stay in the buffer until acknowledged, so idle means that the peer has received all
    // data; a FIN only has to have been sent.
    if (!s->tx.empty() || (s->fin_queued && !s->fin_sent)) return false;
  }
  return true;
}

void Connection::account_sent(Stream& s, ngtcp2_ssize ndatalen, bool fin_flag) {
  // ngtcp2 reports a negative length when the packet carried no data of this stream.
  if (ndatalen < 0) return;
  s.tx_sent += static_cast<std::uint64_t>(ndatalen);
  // A FIN counts only once the bytes before it have gone out too.
  if (fin_flag && s.tx_sent >= s.tx_end()) s.fin_sent = true;
  if (s.flush_waiting && s.tx_sent >= s.tx_end()) {
    s.flush_waiting = false;
    s.write_ev.notify();
  }
  // With a buffer of 100, a waiting writer resumes when 50 or fewer bytes are unsent.
  if (s.writer_waiting && s.tx_unsent() <= settings_.stream_send_buffer / 2) {
    s.writer_waiting = false;
    s.write_ev.notify();
  }
}

// ---------------------------------------------------------------------------------------------
// StreamIo: the streams as the HTTP/3 layer and the session see them

int Connection::open_uni(std::int64_t* id) {
  int rv = ngtcp2_conn_open_uni_stream(conn_, id, nullptr);
  if (rv == 0) get_or_create(*id);
  return rv;
}

int Connection::open_bidi(std::int64_t* id) {
  // Unlike open_bi, this does not wait when the peer's limit is reached: the caller gets the
  // ngtcp2 code, can await wait_bidi_credit and try again.
  int rv = ngtcp2_conn_open_bidi_stream(conn_, id, nullptr);
  if (rv == 0) get_or_create(*id);
  return rv;
}

asio::awaitable<void> Connection::wait_bidi_credit() {
  // Waking up does not reserve a stream, as another waiter may take it first.
  co_await streams_ev_.wait();
}

void Connection::mark_local_control(std::int64_t id) {
  get_or_create(id).use = Use::LocalControl;
}

void Connection::mark_session_stream(std::int64_t id) {
  get_or_create(id).use = Use::Session;
}

void Connection::carry_bytes(std::int64_t id, std::span<const std::uint8_t> first, bool fin) {
  Stream& s = get_or_create(id);
  // Set before the first bytes are stored, so that on_stream_data sends whatever arrives later the
  // same way and the order is kept.
  s.use = Use::SessionBytes;
  on_session_bytes(s, fin, first);
}

void Connection::on_session_bytes(Stream& s, bool fin, std::span<const std::uint8_t> data) {
  if (s.recv_released) {
    // Nobody will take these bytes; without the credit, each such packet would shrink the
    // connection window for good.
    credit(s.id, data.size());
    return;
  }
  if (!data.empty()) s.rx.append(data);
  if (fin) s.rx_fin = true;
  if (!data.empty() || fin) s.read_ev.notify();
}

void Connection::send(std::int64_t id, std::span<const std::uint8_t> data) {
  // Takes the data whole whatever the send bounds, and schedules no write itself.
  queue_send(get_or_create(id), data);
}

void Connection::reset_stream(std::int64_t id, std::uint64_t code) {
  if (Stream* s = find(id)) reset_stream(*s, code);
}

void Connection::stop_reading(std::int64_t id, std::uint64_t code) {
  if (Stream* s = find(id)) stop_reading(*s, code);
}

void Connection::reset_session_streams(std::uint64_t code) {
  std::vector<std::int64_t> ids;
  for (auto& [id, s] : streams_) {
    if (s->is_session()) ids.push_back(id);
  }
  for (auto id : ids) {
    if (Stream* s = find(id)) {
      if (!s->quic_closed) reset_stream(*s, code);
      // Waiters have to be woken here so that they notice the reset.
      s->read_ev.notify();
      s->write_ev.notify();
    }
  }
}

void Connection::hold_for_accept(std::int64_t id, bool held) {
  Stream* s = find(id);
  if (!s) return;
  // While held, a stream the peer has already closed stays available; letting go may erase it at
  // once.
  s->queued_for_accept = held;
  if (!held) maybe_erase(id);
}

std::optional<transport::BidiStream> Connection::hand_out(std::int64_t id) {
  Stream* s = find(id);
  if (!s) return std::nullopt;
  // The held flags take over from this one with no suspension in between, so the record cannot be
  // erased on the way to its new owner.
  s->queued_for_accept = false;
  s->recv_held = true;
  s->send_held = true;
  s->handed_out = true;
  add_holder();
  add_holder();
  return make_stream_handles(shared_from_this(), s->id);
}

// ---------------------------------------------------------------------------------------------
// Calls from the session object

asio::awaitable<Result<void>> Connection::wait_session() {
  // The session is reached through h3_, which belongs to this connection, so the connection must
  // outlive the wait.
  auto self = shared_from_this();
  co_return co_await h3_->session().wait();
}

asio::awaitable<Result<transport::BidiStream>> Connection::open_bi() {
  auto self = shared_from_this();
  co_return co_await h3_->session().open_bi();
}

asio::awaitable<Result<transport::BidiStream>> Connection::accept_bi() {
  auto self = shared_from_this();
  co_return co_await h3_->session().accept_bi();
}

}  // namespace mce::webtransport
