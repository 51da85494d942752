/*
 * Runs one QUIC connection with HTTP/3 and a single WebTransport session on top, for either role.
 * Packets enter through on_datagram(), where ngtcp2 calls the static callbacks; these sort stream
 * bytes into control, request and WebTransport handling and wake the coroutines waiting on events.
 * Outgoing bytes are queued per stream, listed in send_list_, and packed into datagrams by
 * write(). Once state_ reaches Closing, incoming packets are ignored and the woken coroutines
 * return errors. The session and stream handles count as holders, and the last one released drains
 * and closes the connection.
 */
#include "webtransport/connection.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstring>

#include "debug_logging/debug_logging.h"
#include "webtransport/varint.h"

namespace mce::webtransport {
namespace {

using Clock = std::chrono::steady_clock;

// ngtcp2 gets its time from here alone, so the expiries it returns are on the steady clock and can
// be handed to timer_.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

// The inverse of now_ts(). UINT64_MAX stands for "no expiry" and must be caught before the
// conversion, as arm_timer() does.
Clock::time_point to_time_point(ngtcp2_tstamp ts) {
  return Clock::time_point(std::chrono::nanoseconds(ts));
}

// Atomic, so that connections created on different threads still get distinct numbers.
std::atomic<std::uint64_t> g_next_connection_id{1};

std::string format_address(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  if (sa->sa_family == AF_INET) {
    auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in4->sin_addr, host, sizeof(host));
    return fmt::format("{}:{}", host, ntohs(in4->sin_port));
  }
  return "unknown";
}

// Bound on the WebTransport streams kept while the session is undecided: with 24 parked, the next
// one is reset.
constexpr std::size_t kMaxParkedStreams = 24;
constexpr std::size_t kMaxGsoPackets = 44;
constexpr std::size_t kTxBufSize = Endpoint::kTxBufferSize;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Event

asio::awaitable<void> Event::wait() {
  // redirect_error makes a cancelled timer wait return normally instead of throwing. A wake-up
  // says nothing about its cause, so the callers loop and check their condition again.
  asio::error_code ec;
  co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// ---------------------------------------------------------------------------------------------
// Transport objects handed to callers

namespace {

class RecvStreamImpl : public transport::RecvStream {
 public:
  RecvStreamImpl(std::shared_ptr<Connection> c, std::int64_t id) : c_(std::move(c)), id_(id) {}
  ~RecvStreamImpl() override {
    // The handle knows its stream only by ID. The stream is released first, so that the holder
    // count drops when the stream's state is already final.
    c_->release_recv(id_);
    c_->release_holder();
  }
  std::uint64_t id() const override { return static_cast<std::uint64_t>(id_); }
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    // The copy lives in the coroutine frame and keeps the connection alive through a suspended
    // read, even when the handle is destroyed meanwhile.
    auto keep = c_;
    co_return co_await keep->read_some(id_, buf);
  }

 private:
  std::shared_ptr<Connection> c_;
  std::int64_t id_;
};

class SendStreamImpl : public transport::SendStream {
 public:
  SendStreamImpl(std::shared_ptr<Connection> c, std::int64_t id) : c_(std::move(c)), id_(id) {}
  ~SendStreamImpl() override {
    // The order matters: release_send() queues the FIN, and release_holder() may then check
    // whether everything has been sent. The other way round, the connection could look drained and
    // be closed before the FIN was queued.
    c_->release_send(id_);
    c_->release_holder();
  }
  std::uint64_t id() const override { return static_cast<std::uint64_t>(id_); }
  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) override {
    auto keep = c_;
    co_return co_await keep->write_all(id_, data);
  }
  asio::awaitable<Result<void>> flush() override {
    auto keep = c_;
    co_return co_await keep->flush(id_);
  }
  asio::awaitable<Result<void>> finish() override {
    auto keep = c_;
    co_return co_await keep->finish(id_);
  }

 private:
  std::shared_ptr<Connection> c_;
  std::int64_t id_;
};

class SessionImpl : public transport::Session {
 public:
  // The session counts itself as a holder here. The stream handles are counted by make_handles()
  // instead, so their constructors add nothing.
  explicit SessionImpl(std::shared_ptr<Connection> c) : c_(std::move(c)) { c_->add_holder(); }
  ~SessionImpl() override { c_->release_holder(); }
  std::uint64_t connection_id() const override { return c_->connection_id(); }
  std::string remote_address() const override { return c_->remote_address(); }
  std::vector<std::vector<std::uint8_t>> peer_certificates() const override {
    return c_->peer_certificates();
  }
  asio::awaitable<Result<transport::BidiStream>> open_bi() override {
    auto keep = c_;
    co_return co_await keep->open_bi();
  }
  asio::awaitable<Result<transport::BidiStream>> accept_bi() override {
    auto keep = c_;
    co_return co_await keep->accept_bi();
  }

 private:
  std::shared_ptr<Connection> c_;
};

}  // namespace

std::shared_ptr<transport::Session> make_session(std::shared_ptr<Connection> conn) {
  return std::make_shared<SessionImpl>(std::move(conn));
}

// ---------------------------------------------------------------------------------------------
// Construction

Connection::Connection(asio::io_context& io, Endpoint* ep, Role role,
                       std::shared_ptr<TlsContext> tls, const QuicSettings& settings)
    : io_(io),
      ep_(ep),
      role_(role),
      tls_(std::move(tls)),
      settings_(settings),
      numeric_id_(g_next_connection_id.fetch_add(1)),
      timer_(io),
      setup_timer_(io),
      session_ev_(io.get_executor()),
      accept_ev_(io.get_executor()),
      streams_ev_(io.get_executor()),
      conn_write_ev_(io.get_executor()) {
  ngtcp2_path_storage_zero(&path_);
  ngtcp2_path_storage_zero(&pending_path_);
  ngtcp2_ccerr_default(&last_error_);
  // The TLS session knows only this reference, and ngtcp2's crypto helpers find conn_ through it.
  // It holds the address of this object, which therefore must not move.
  conn_ref_.get_conn = &Connection::get_conn;
  conn_ref_.user_data = this;
}

Connection::~Connection() {
  // Either handle can still be null: create_server() and create_client() drop a half-built object
  // when one of their steps fails.
  if (conn_) ngtcp2_conn_del(conn_);
  if (session_) gnutls_deinit(session_);
}

ngtcp2_conn* Connection::get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<Connection*>(ref->user_data)->conn_;
}

void Connection::cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

// The roles differ in the first handshake step: a client starts it and may be sent a Retry, a
// server derives its initial keys from the client's first packet. The ngtcp2_crypto_ functions do
// TLS and packet protection; the cb_ functions are members here and get the Connection as their
// user pointer.
ngtcp2_callbacks Connection::make_callbacks(Role role) {
  ngtcp2_callbacks cb{};
  if (role == Role::Client) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.extend_max_local_streams_bidi = &Connection::cb_extend_max_local_streams_bidi;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb.extend_max_local_streams_bidi = &Connection::cb_extend_max_local_streams_bidi;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = &Connection::cb_rand;
  cb.get_new_connection_id = &Connection::cb_get_new_connection_id;
  cb.remove_connection_id = &Connection::cb_remove_connection_id;
  cb.handshake_completed = &Connection::cb_handshake_completed;
  cb.recv_stream_data = &Connection::cb_recv_stream_data;
  cb.acked_stream_data_offset = &Connection::cb_acked_stream_data_offset;
  cb.stream_open = &Connection::cb_stream_open;
  cb.stream_close = &Connection::cb_stream_close;
  cb.stream_reset = &Connection::cb_stream_reset;
  cb.stream_stop_sending = &Connection::cb_stream_stop_sending;
  cb.extend_max_stream_data = &Connection::cb_extend_max_stream_data;
  return cb;
}

void Connection::fill_settings(ngtcp2_settings& s) const {
  ngtcp2_settings_default(&s);
  // Must come from the same clock as each later timestamp given to ngtcp2, which measures its
  // time-outs from this start.
  s.initial_ts = now_ts();
  // Windows stay at the configured sizes: they are the bound on what a peer can make us buffer.
  s.max_window = settings_.connection_window;
  s.max_stream_window = settings_.stream_window;
  // The handshake gets the same limit as the whole session setup. setup_timer_ runs beside it and
  // also covers the wait for the session request after the handshake.
  s.handshake_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(settings_.session_setup_timeout)
          .count());
}

// These are the limits set for the peer: bytes in flight per stream and over the connection, and
// how many streams it may open. credit() raises the byte limits again as data is consumed, and
// cb_stream_close() gives the stream slots back.
void Connection::fill_transport_params(ngtcp2_transport_params& p) const {
  ngtcp2_transport_params_default(&p);
  // "Local" and "remote" are seen from this side: the first is for streams opened here, the second
  // for streams the peer opens.
  p.initial_max_stream_data_bidi_local = settings_.stream_window;
  p.initial_max_stream_data_bidi_remote = settings_.stream_window;
  p.initial_max_stream_data_uni = settings_.stream_window;
  p.initial_max_data = settings_.connection_window;
  p.initial_max_streams_bidi = settings_.max_bidi_streams;
  p.initial_max_streams_uni = settings_.max_uni_streams;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(settings_.idle_timeout).count());
  // HTTP/3 datagrams are announced in SETTINGS; peers insist on the transport parameter too.
  p.max_datagram_frame_size = 65535;
}

void Connection::set_path(const ngtcp2_path& path) {
  // The storage copies both addresses, so the caller's sockaddrs need not outlive this call.
  ngtcp2_path_storage_init(&path_, path.local.addr, path.local.addrlen, path.remote.addr,
                           path.remote.addrlen, nullptr);
  remote_address_ = format_address(path.remote.addr);
}

Result<std::shared_ptr<Connection>> Connection::create_server(
    asio::io_context& io, Endpoint* ep, std::shared_ptr<TlsContext> tls,
    const QuicSettings& settings, const ngtcp2_path& path, const ngtcp2_pkt_hd& hd,
    const std::uint8_t* static_secret, std::size_t secret_len) {
  std::shared_ptr<Connection> c(new Connection(io, ep, Role::Server, std::move(tls), settings));
  // Only the pointer is kept. cb_get_new_connection_id() reads the secret again later, so it must
  // outlive the connection.
  c->static_secret_ = static_secret;
  c->static_secret_len_ = secret_len;
  c->set_path(path);

  ngtcp2_cid scid;
  scid.datalen = 16;
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);

  ngtcp2_settings s;
  c->fill_settings(s);
  ngtcp2_transport_params p;
  c->fill_transport_params(p);
  // The client checks that the server repeats the destination ID of its first packet, and gives up
  // the handshake if it is absent or different.
  p.original_dcid = hd.dcid;
  p.original_dcid_present = 1;
  // The token is computed from the secret and the ID, so it can be produced again from these two
  // alone, with no connection state left.
  if (ngtcp2_crypto_generate_stateless_reset_token(p.stateless_reset_token, static_secret,
                                                   secret_len, &scid) == 0) {
    p.stateless_reset_token_present = 1;
  }
  ngtcp2_callbacks cb = make_callbacks(Role::Server);
  if (int rv = ngtcp2_conn_server_new(&c->conn_, &hd.scid, &scid, &path, hd.version, &cb, &s, &p,
                                      nullptr, c.get());
      rv != 0) {
    return make_error(fmt::format("cannot create QUIC connection: {}", ngtcp2_strerror(rv)));
  }
  auto session = c->tls_->new_session(&c->conn_ref_);
  if (!session) return session.error();
  c->session_ = *session;
  ngtcp2_conn_set_tls_native_handle(c->conn_, c->session_);
  ngtcp2_conn_set_keep_alive_timeout(
      c->conn_,
      static_cast<ngtcp2_duration>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(settings.keep_alive).count()));
  // The client goes on using the ID it invented until it has learned ours, so both must lead
  // packets to this connection. cids_ lists them for finish_now() to deregister.
  c->cids_.push_back(scid);
  c->cids_.push_back(hd.dcid);
  ep->associate_cid(scid, c.get());
  ep->associate_cid(hd.dcid, c.get());

  c->setup_timer_.expires_after(settings.session_setup_timeout);
  // The weak pointer keeps a pending timer from holding an abandoned connection alive. A cancelled
  // or re-armed timer arrives with ec set and is ignored.
  c->setup_timer_.async_wait([weak = c->weak_from_this()](const asio::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->on_setup_timeout();
  });
  return c;
}

Result<std::shared_ptr<Connection>> Connection::create_client(asio::io_context& io, Endpoint* ep,
                                                              std::shared_ptr<TlsContext> tls,
                                                              const QuicSettings& settings,
                                                              const ngtcp2_path& path,
                                                              std::string authority,
                                                              std::string request_path) {
  std::shared_ptr<Connection> c(new Connection(io, ep, Role::Client, std::move(tls), settings));
  c->set_path(path);
  // Kept for send_connect_request(), which runs only after the handshake and the server's
  // SETTINGS.
  c->authority_ = std::move(authority);
  c->request_path_ = std::move(request_path);

  ngtcp2_cid dcid, scid;
  // The server's ID is not known yet, so the client invents one. QUIC asks for at least 8
  // unpredictable bytes here.
  dcid.datalen = 18;
  scid.datalen = 16;
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);

  ngtcp2_settings s;
  c->fill_settings(s);
  ngtcp2_transport_params p;
  c->fill_transport_params(p);
  ngtcp2_callbacks cb = make_callbacks(Role::Client);
  if (int rv = ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s,
                                      &p, nullptr, c.get());
      rv != 0) {
    return make_error(fmt::format("cannot create QUIC connection: {}", ngtcp2_strerror(rv)));
  }
  auto session = c->tls_->new_session(&c->conn_ref_);
  if (!session) return session.error();
  c->session_ = *session;
  ngtcp2_conn_set_tls_native_handle(c->conn_, c->session_);
  ngtcp2_conn_set_keep_alive_timeout(
      c->conn_,
      static_cast<ngtcp2_duration>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(settings.keep_alive).count()));
  c->setup_timer_.expires_after(settings.session_setup_timeout);
  c->setup_timer_.async_wait([weak = c->weak_from_this()](const asio::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->on_setup_timeout();
  });
  return c;
}

// ---------------------------------------------------------------------------------------------
// ngtcp2 callbacks

int Connection::cb_handshake_completed(ngtcp2_conn*, void* user) {
  return static_cast<Connection*>(user)->on_handshake_completed();
}

int Connection::cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id,
                                    std::uint64_t, const std::uint8_t* data, std::size_t len,
                                    void* user, void*) {
  auto* c = static_cast<Connection*>(user);
  return c->on_stream_data(id, flags & NGTCP2_STREAM_DATA_FLAG_FIN, {data, len});
}

int Connection::cb_acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                            std::uint64_t len, void* user, void*) {
  auto* c = static_cast<Connection*>(user);
  Stream* s = c->find(id);
  if (!s) return 0;
  // Acknowledgements arrive in order: the range starts where the previous one ended.
  std::uint64_t end = offset + len;
  // After drop_tx() has moved tx_acked to the end of the queue, late acknowledgements stop here
  // and cannot release the same bytes twice. Otherwise, with tx_acked at 1000, a range at offset
  // 1000 of length 500 frees 500 bytes and moves tx_acked to 1500.
  if (end <= s->tx_acked) return 0;
  std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>(end - s->tx_acked, s->tx.size()));
  s->tx.drop_front(n);
  s->tx_acked += n;
  c->conn_unacked_ -= n;
  s->write_ev.notify();
  // One flag serves all writers blocked by the connection-wide limit. It is cleared before the
  // wake-up, and a writer that still finds no room in write_all() sets it again.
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
  // Gives the peer a new slot for the stream that ended. Without this it could open only the
  // initial number of streams over the connection's whole life.
  if (!c->is_local(id)) {
    if (is_bidi(id)) {
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    } else {
      ngtcp2_conn_extend_max_streams_uni(conn, 1);
    }
  }
  Stream* s = c->find(id);
  if (!s) return 0;
  s->quic_closed = true;
  // A stream that closes without a FIN counts as reset, so that a waiting reader gets an error
  // instead of waiting for an end that never comes. The write side is treated the same way below.
  if (!s->rx_fin && !s->rx_reset) {
    s->rx_reset = true;
  }
  c->drop_tx(*s);
  if (!s->fin_sent && !s->tx_stopped) s->tx_stopped = true;
  s->read_ev.notify();
  s->write_ev.notify();
  if (id == c->ctrl_id_ || id == c->peer_ctrl_id_) {
    // Critical stream gone: handled by the connection error that follows.
  }
  if (c->session_id_ == id && c->session_state_ == SessionState::Established) {
    c->end_session("session stream closed");
  }
  if (c->drain_then_close_) c->check_drained();
  // Must stay last, as it may destroy the Stream that s points at. While a handle or the accept
  // queue holds the stream it stays in the map, and the later release erases it.
  c->maybe_erase(id);
  return 0;
}

int Connection::cb_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code,
                                void* user, void*) {
  auto* c = static_cast<Connection*>(user);
  Stream* s = c->find(id);
  if (!s) return 0;
  // HTTP/3 needs these streams for as long as the connection lives. ngtcp2 carries only the bare
  // callback failure back, so the HTTP/3 code waits in pending_app_error_ until on_datagram()
  // builds the close from it.
  if (id == c->peer_ctrl_id_ || id == c->peer_qenc_id_ || id == c->peer_qdec_id_) {
    c->pending_app_error_ = kH3ClosedCriticalStream;
    c->pending_app_reason_ = "peer reset a critical stream";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  s->rx_reset = true;
  s->rx_error = code;
  // What the reader has not taken will never be read: return its credit.
  if (!s->rx.empty()) {
    // Only the connection's window is given back: this stream receives nothing more, so its own
    // window no longer matters.
    ngtcp2_conn_extend_max_offset(c->conn_, s->rx.size());
    s->rx.clear();
  }
  s->read_ev.notify();
  if (c->session_id_ == id && c->session_state_ == SessionState::Established) {
    c->end_session("session stream reset by peer");
  }
  return 0;
}

int Connection::cb_stream_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t code,
                                       void* user, void*) {
  auto* c = static_cast<Connection*>(user);
  Stream* s = c->find(id);
  if (!s) return 0;
  // Set before the wake-up, so that a waiting write_all() or flush() sees it and fails with the
  // peer's code.
  s->tx_stopped = true;
  s->tx_stop_code = code;
  c->drop_tx(*s);
  s->write_ev.notify();
  return 0;
}

int Connection::cb_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user,
                                          void*) {
  auto* c = static_cast<Connection*>(user);
  if (Stream* s = c->find(id)) {
    // write_one_packet() took the stream off the send list when the peer's window was used up.
    // With the mark cleared it can be listed again.
    s->tx_blocked = false;
    c->mark_sendable(*s);
  }
  return 0;
}

int Connection::cb_extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* user) {
  // Wakes open_bi() calls that were waiting for the peer to allow another stream.
  static_cast<Connection*>(user)->streams_ev_.notify();
  return 0;
}

int Connection::cb_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                         std::size_t cidlen, void* user) {
  auto* c = static_cast<Connection*>(user);
  cid->datalen = cidlen;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  // Only create_server() sets a secret, from which the token can be derived again; a client uses a
  // random token.
  if (c->static_secret_) {
    if (ngtcp2_crypto_generate_stateless_reset_token(token, c->static_secret_,
                                                     c->static_secret_len_, cid) != 0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
  } else if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // cids_ and the endpoint's table must change together: finish_now() deregisters just what is
  // listed here, and an ID left in the table would lead to a dead connection.
  c->cids_.push_back(*cid);
  if (c->ep_) c->ep_->associate_cid(*cid, c);
  return 0;
}

int Connection::cb_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  auto* c = static_cast<Connection*>(user);
  auto it = std::find_if(c->cids_.begin(), c->cids_.end(),
                         [&](const ngtcp2_cid& x) { return ngtcp2_cid_eq(&x, cid); });
  if (it != c->cids_.end()) c->cids_.erase(it);
  if (c->ep_) c->ep_->dissociate_cid(*cid);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Streams

bool Connection::is_local(std::int64_t id) const {
  // The lowest bit of a stream ID is set when the server opened the stream: ID 5 is local on a
  // server and the peer's on a client.
  bool server_initiated = (id & 0x1) != 0;
  return server_initiated == (role_ == Role::Server);
}

Connection::Stream* Connection::find(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

Connection::Stream& Connection::get_or_create(std::int64_t id) {
  auto& slot = streams_[id];
  // The Stream sits behind a unique_ptr, so references to it stay good when other streams are
  // added to the map.
  if (!slot) slot = std::make_unique<Stream>(id, io_.get_executor());
  return *slot;
}

void Connection::maybe_erase(std::int64_t id) {
  Stream* s = find(id);
  if (!s) return;
  // Four things keep a stream in the map: ngtcp2 still has it open, the reading handle, the
  // sending handle, or a place in the accept or parked list. Once none is left it is erased, and
  // any reference the caller still has for this ID is dangling.
  if (!s->quic_closed || s->recv_held || s->send_held || s->queued_for_accept) return;
  drop_tx(*s);
  streams_.erase(id);
}

void Connection::drop_tx(Stream& s) {
  // Treats all queued bytes as acknowledged. With tx_acked 1000, tx_sent 1100 and 300 bytes
  // queued, both counters end at 1300. tx_sent must never fall below tx_acked, because
  // write_one_packet() subtracts one from the other as unsigned numbers.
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
  // Each received byte must be credited once, to the stream and to the connection. Bytes left out
  // shrink the peer's allowance for good until it stalls, so discarded data is credited as well.
  if (n == 0 || !conn_ || state_ >= State::Closing) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
}

// Only queues. Code that runs outside packet processing must call schedule_write() afterwards, or
// the bytes wait for the next packet or timer.
void Connection::queue_send(Stream& s, std::span<const std::uint8_t> data) {
  s.tx.append(data);
  conn_unacked_ += data.size();
  mark_sendable(s);
}

void Connection::mark_sendable(Stream& s) {
  // in_send_list mirrors membership in send_list_ and keeps a stream from being listed twice.
  // Whoever takes an ID off the list must clear the flag, or the stream never sends again.
  if (!s.in_send_list && s.has_unsent() && !s.tx_blocked && !s.tx_stopped) {
    s.in_send_list = true;
    send_list_.push_back(s.id);
  }
}

// Ends both directions with the same code and drops what is queued in each. The Stream itself
// stays in the map, so the caller may go on using its reference until maybe_erase().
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
    // A unidirectional stream opened here has no receiving side to shut.
    if (is_bidi(s.id) || !is_local(s.id)) ngtcp2_conn_shutdown_stream_read(conn_, 0, s.id, code);
  }
  // From now on on_wt_data() discards what still arrives and credits it at once.
  s.recv_released = true;
  if (!s.rx.empty()) {
    credit(s.id, s.rx.size());
    s.rx.clear();
  }
}

std::optional<std::uint64_t> Connection::take_varint(Stream& s,
                                                     std::span<const std::uint8_t>& data) {
  while (!data.empty()) {
    // A varint may be cut by a packet boundary, so its bytes gather in s.prefix across calls. For
    // 0x40 0x41 split in the middle, the first call stores 0x40 and returns nothing; the next one
    // adds 0x41 and returns 65. data advances past the bytes used, from which callers work out how
    // much to credit.
    s.prefix.push_back(data[0]);
    data = data.subspan(1);
    auto v = read_varint(s.prefix);
    if (v) {
      s.prefix.clear();
      return v->value;
    }
  }
  return std::nullopt;
}

int Connection::on_stream_data(std::int64_t id, bool fin, std::span<const std::uint8_t> data) {
  Stream& s = get_or_create(id);
  std::uint64_t err = 0;
  if (!is_bidi(id)) {
    err = on_peer_uni_data(s, fin, data);
    // on_peer_uni_data() advances its own copy of the span, so this is still the full size, with
    // the type prefix included.
    credit(id, data.size());
  } else {
    // The first varint of a bidirectional stream decides its kind: the WebTransport signal, or the
    // type of an HTTP/3 frame. Only the prefix bytes are credited here; the rest is credited
    // according to the kind.
    if (s.kind == Kind::Unknown) {
      std::size_t before = data.size();
      auto first = take_varint(s, data);
      credit(id, before - data.size());
      if (!first) return 0;
      if (*first == kWtBidiSignal) {
        s.kind = Kind::WtPrefix;
      } else if (role_ == Role::Server) {
        s.kind = Kind::Request;
        // Give the frame reader the bytes of the first varint back.
        std::vector<std::uint8_t> head;
        append_varint(head, *first);
        // Note: the type varint may have been sent in a longer form than ours; that only
        // matters for frame types, which we re-encode minimally and read the same value.
        s.frames = std::make_unique<FrameReader>(65536);
        // fin is held back as false: the remaining data and the real flag follow through the
        // switch below.
        err = on_request_data(s, false, head);
        if (err) {
          pending_app_error_ = err;
          pending_app_reason_ = "malformed request stream";
          return NGTCP2_ERR_CALLBACK_FAILURE;
        }
      } else {
        // Servers open no request streams towards clients.
        reset_stream(s, kH3StreamCreationError);
        return 0;
      }
    }
    switch (s.kind) {
      case Kind::WtPrefix: {
        std::size_t before = data.size();
        err = on_wt_prefix_data(s, fin, data);
        (void)before;
        break;
      }
      // No credit here. The bytes are queued, and read_some() credits them as the caller takes
      // them, so a slow reader holds the peer back at the stream window.
      case Kind::Wt:
        on_wt_data(s, fin, data);
        break;
      case Kind::Request:
        err = on_request_data(s, fin, data);
        credit(id, data.size());
        break;
      default:
        credit(id, data.size());
        break;
    }
  }
  if (err) {
    pending_app_error_ = err;
    // A callback that already stored a more exact reason keeps it.
    if (pending_app_reason_.empty()) pending_app_reason_ = "HTTP/3 protocol error";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

// Frames on the peer's control stream.
struct ControlFrames : FrameReader::Handler {
  explicit ControlFrames(Connection& c) : c(c) {}
  Connection& c;
  // peer_settings_ enforces the order: SETTINGS must be the first frame and may come only once.
  // Request and push frames have no place on a control stream and end the connection.
  std::uint64_t on_frame_start(std::uint64_t type, std::uint64_t) override {
    if (!c.peer_settings_ && type != kFrameSettings) return kH3MissingSettings;
    if (c.peer_settings_ && type == kFrameSettings) return kH3FrameUnexpected;
    if (type == kFrameData || type == kFrameHeaders || type == kFramePushPromise) {
      return kH3FrameUnexpected;
    }
    return 0;
  }
  std::uint64_t on_frame(std::uint64_t type, std::span<const std::uint8_t> payload) override {
    if (type == kFrameSettings) {
      auto settings = parse_settings(payload);
      if (!settings) return kH3SettingsError;
      c.peer_settings_ = true;
      // A CONNECT that overtook the SETTINGS was left unanswered by handle_request_headers(). It
      // is answered now, provided its stream still exists.
      if (c.role_ == Connection::Role::Server && c.pending_connect_ >= 0) {
        if (auto* s = c.find(c.pending_connect_)) c.answer_connect(*s, c.pending_connect_draft02_);
        c.pending_connect_ = -1;
      }
      // The CONNECT needs both the finished handshake and the server's SETTINGS. Whichever comes
      // second sends it, here or in on_handshake_completed().
      if (c.role_ == Connection::Role::Client && c.state_ == Connection::State::Open) {
        c.send_connect_request();
      }
    } else if (type == kFrameGoaway) {
      c.peer_goaway_ = true;
    }
    return 0;
  }
  std::uint64_t on_data(std::span<const std::uint8_t>) override { return kH3FrameUnexpected; }
};

std::uint64_t Connection::on_peer_uni_data(Stream& s, bool fin,
                                           std::span<const std::uint8_t> data) {
  if (s.kind == Kind::Unknown) {
    auto type = take_varint(s, data);
    if (!type) return 0;
    switch (*type) {
      case kStreamControl:
        // A negative ID means that no such stream has been seen. A second stream of the same
        // critical type is a connection error.
        if (peer_ctrl_id_ >= 0) return kH3StreamCreationError;
        peer_ctrl_id_ = s.id;
        s.kind = Kind::PeerControl;
        s.frames = std::make_unique<FrameReader>(16384);
        break;
      case kStreamQpackEncoder:
        if (peer_qenc_id_ >= 0) return kH3StreamCreationError;
        peer_qenc_id_ = s.id;
        s.kind = Kind::PeerQpackEnc;
        break;
      case kStreamQpackDecoder:
        if (peer_qdec_id_ >= 0) return kH3StreamCreationError;
        // The content of this stream is not used, but its ID is kept so that its end is still
        // noticed as the loss of a critical stream.
        peer_qdec_id_ = s.id;
        s.kind = Kind::Discard;
        break;
      case kStreamPush:
        return kH3StreamCreationError;
      default:
        // WebTransport unidirectional streams are not offered to callers; unknown and grease
        // types are refused without harming the connection.
        stop_reading(s, kH3StreamCreationError);
        s.kind = Kind::Discard;
        return 0;
    }
  }
  switch (s.kind) {
    case Kind::PeerControl: {
      ControlFrames handler(*this);
      if (auto err = s.frames->feed(data, handler)) return err;
      if (fin) return kH3ClosedCriticalStream;
      break;
    }
    case Kind::PeerQpackEnc:
      // These instructions change the table later header blocks are decoded with, so a bad one
      // cannot be confined to a single stream and ends the connection.
      if (!data.empty() && !qpack_dec_.read_encoder_stream(data)) return kQpackEncoderStreamError;
      if (fin) return kH3ClosedCriticalStream;
      break;
    default:
      if (fin && s.id == peer_qdec_id_) return kH3ClosedCriticalStream;
      break;
  }
  return 0;
}

// Frames on a request stream (server: the peer's CONNECT; client: our CONNECT's answer).
struct RequestFrames : FrameReader::Handler {
  RequestFrames(Connection& c, Connection::Stream& s) : c(c), s(s) {}
  Connection& c;
  Connection::Stream& s;
  // Tells on_request_data() how far an error reaches: true resets just this stream, false closes
  // the whole connection.
  bool stream_error = false;
  std::uint64_t on_frame_start(std::uint64_t type, std::uint64_t) override {
    switch (type) {
      case kFrameSettings:
      case kFrameGoaway:
      case kFrameMaxPushId:
      case kFrameCancelPush:
        return kH3FrameUnexpected;
      case kFrameData:
        if (!s.headers_done) {
          stream_error = true;
          return kH3FrameUnexpected;
        }
        return 0;
      default:
        return 0;
    }
  }
  std::uint64_t on_frame(std::uint64_t type, std::span<const std::uint8_t> payload) override {
    if (type != kFrameHeaders || s.headers_done) return 0;  // trailers and the rest: ignored
    // Set before the headers are handled, so that a second HEADERS frame is taken as trailers and
    // cannot start another session.
    s.headers_done = true;
    auto err = c.role_ == Connection::Role::Server ? c.handle_request_headers(s, payload)
                                                   : c.handle_response_headers(s, payload);
    // A malformed or refused request costs the peer only this stream. A QPACK failure is passed on
    // as a connection error, since the decoder is shared by all streams.
    if (err == kH3MessageError || err == kH3RequestRejected) {
      stream_error = true;
    }
    return err;
  }
  std::uint64_t on_data(std::span<const std::uint8_t> chunk) override {
    // The capsule reader exists only from establish_session() on; DATA before that is ignored.
    if (!s.capsules) return 0;
    bool ok = s.capsules->feed(chunk, [&](const CapsuleReader::Capsule& cap) {
      if (cap.type == kCapsuleCloseSession) {
        // A close capsule that does not parse still ends the session, as code 0 without a text.
        // Code 7 with the message "bye" reads "session closed by peer (code 7: bye)".
        auto close = parse_close_session(cap.value);
        std::string msg(close ? std::string(close->message.begin(), close->message.end()) : "");
        c.end_session(fmt::format("session closed by peer (code {}{}{})", close ? close->code : 0,
                                  msg.empty() ? "" : ": ", msg));
      }
      // DRAIN_WEBTRANSPORT_SESSION: the peer asks us to wind down; nothing to do until it closes.
    });
    if (!ok) {
      stream_error = true;
      return kH3MessageError;
    }
    return 0;
  }
};

std::uint64_t Connection::on_request_data(Stream& s, bool fin, std::span<const std::uint8_t> data) {
  if (s.frames && !data.empty()) {
    RequestFrames handler(*this, s);
    std::uint64_t err = s.frames->feed(data, handler);
    if (err) {
      if (handler.stream_error) {
        reset_stream(s, err);
        // Without a frame reader, whatever still arrives on this stream is skipped at the top. It
        // may be destroyed here because feed() has already returned.
        s.frames.reset();
        return 0;
      }
      return err;
    }
  }
  if (fin) {
    // The session lives as long as its CONNECT stream, so a FIN there ends it. A client that gets
    // the FIN before any headers was never answered, and wait_session() must be woken with that
    // error.
    if (s.id == session_id_ && session_state_ == SessionState::Established) {
      end_session("session stream finished by peer");
    } else if (role_ == Role::Client && s.id == session_id_ && !s.headers_done) {
      session_state_ = SessionState::Failed;
      session_error_ = "server finished the CONNECT stream without an answer";
      session_ev_.notify();
    }
  }
  return 0;
}

std::uint64_t Connection::handle_request_headers(Stream& s, std::span<const std::uint8_t> block) {
  auto headers = qpack_dec_.decode(s.id, block);
  // A decoding error has no stream_error mark and so closes the connection.
  if (!headers) return kQpackDecompressionFailed;
  std::string method, protocol, scheme, authority, path;
  bool draft02 = false;
  for (const auto& [name, value] : *headers) {
    if (name == ":method")
      method = value;
    else if (name == ":protocol")
      protocol = value;
    else if (name == ":scheme")
      scheme = value;
    else if (name == ":authority")
      authority = value;
    else if (name == ":path")
      path = value;
    else if (name == "sec-webtransport-http3-draft02")
      draft02 = true;
  }
  // Requests other than a WebTransport CONNECT are rejected, which RequestFrames turns into a
  // reset of that stream.
  if (method != "CONNECT" || (protocol != "webtransport" && protocol != "webtransport-h3")) {
    return kH3RequestRejected;
  }
  if (scheme != "https" || authority.empty() || path.empty()) return kH3MessageError;
  // One session per connection. A first CONNECT still waiting for SETTINGS also counts, so a
  // second one cannot replace it.
  if (session_state_ != SessionState::Pending || pending_connect_ >= 0) return kH3RequestRejected;
  if (!peer_settings_) {
    // Its SETTINGS tell us whether the peer speaks WebTransport at all; answer once they are here.
    pending_connect_ = s.id;
    pending_connect_draft02_ = draft02;
    return 0;
  }
  answer_connect(s, draft02);
  return 0;
}

// Called straight from the CONNECT, or later from the control stream when the SETTINGS came
// second. When encoding fails just the stream is reset; the session stays pending until
// setup_timer_ closes the connection.
void Connection::answer_connect(Stream& s, bool draft02) {
  HeaderList response{{":status", "200"}};
  if (draft02) response.emplace_back("sec-webtransport-http3-draft", "draft02");
  auto block = qpack_enc_.encode(s.id, response);
  if (!block) {
    reset_stream(s, kH3InternalError);
    return;
  }
  std::vector<std::uint8_t> frame;
  append_frame_header(frame, kFrameHeaders, block->size());
  frame.insert(frame.end(), block->begin(), block->end());
  queue_send(s, frame);
  establish_session(s.id);
}

std::uint64_t Connection::handle_response_headers(Stream& s, std::span<const std::uint8_t> block) {
  auto headers = qpack_dec_.decode(s.id, block);
  if (!headers) return kQpackDecompressionFailed;
  std::string status;
  for (const auto& [name, value] : *headers) {
    if (name == ":status") status = value;
  }
  // Any status but 200 fails the session, and wait_session() returns the text stored here.
  if (status == "200") {
    establish_session(s.id);
  } else {
    session_state_ = SessionState::Failed;
    session_error_ = fmt::format("server refused the session (status {})", status);
    session_ev_.notify();
  }
  return 0;
}

void Connection::establish_session(std::int64_t session_id) {
  session_state_ = SessionState::Established;
  session_id_ = session_id;
  if (Stream* s = find(session_id)) s->capsules = std::make_unique<CapsuleReader>();
  setup_timer_.cancel();
  std::vector<std::int64_t> parked;
  // Taken out first, so that parked_ is already empty while the streams are dealt with.
  parked.swap(parked_);
  for (auto id : parked) {
    Stream* s = find(id);
    if (!s) continue;
    // Cleared so that maybe_erase() may remove a refused stream; offer_peer_wt_stream() sets it
    // again for an accepted one. With the session on stream 0, a parked stream naming session 0 is
    // offered and one naming session 4 is reset.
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
  // The end of a session can be reported several times, by a close capsule, a FIN, a reset and the
  // stream's closing. The first report wins, and its reason is kept.
  if (session_ended_) return;
  session_ended_ = true;
  if (session_state_ == SessionState::Pending) {
    session_state_ = SessionState::Failed;
    session_error_ = reason;
  }
  MCE_LOG_DEBUG(log::Category::BaseWebtransport, "[BASE WEBTRANSPORT] [{}] Session on {} ended: {}",
                remote_address_, reason);
  // The IDs are gathered first, so that the streams are not acted on while streams_ is being
  // walked.
  std::vector<std::int64_t> ids;
  for (auto& [id, s] : streams_) {
    if (s->kind == Kind::Wt || s->kind == Kind::WtPrefix) ids.push_back(id);
  }
  for (auto id : ids) {
    if (Stream* s = find(id)) {
      if (!s->quic_closed) reset_stream(*s, kWtSessionGone);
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
  // Stored before the wake-ups, as the waiters put it into their errors. enter_closed() keeps it
  // because session_ended_ is set.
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
  credit(s.id, before - data.size());
  if (!sid) {
    // The stream ended inside its session ID, so it can belong to no session.
    if (fin) reset_stream(s, kH3MessageError);
    return 0;
  }
  s.kind = Kind::Wt;
  s.wt_session = *sid;
  // Data behind the session ID in the same chunk is stored before the stream's fate is decided, so
  // a parked stream keeps it. If the stream is reset below, stop_reading() credits these bytes.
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
      // The flag also protects a parked stream from maybe_erase() if it closes before the session
      // is decided.
      s.queued_for_accept = true;
      parked_.push_back(s.id);
    }
  } else {
    reset_stream(s, kWtSessionGone);
  }
  return 0;
}

void Connection::on_wt_data(Stream& s, bool fin, std::span<const std::uint8_t> data) {
  // Nobody will read this any more. It must still be credited, or each discarded byte would be
  // lost from the connection's window.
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
  // The held flags keep the Stream in the map until release_recv() and release_send(). Each handle
  // is also a holder of its own, so the connection stays open while just one of them is left.
  s.recv_held = true;
  s.send_held = true;
  s.handed_out = true;
  add_holder();
  add_holder();
  auto self = shared_from_this();
  transport::BidiStream out;
  out.send = std::make_unique<SendStreamImpl>(self, s.id);
  out.recv = std::make_unique<RecvStreamImpl>(self, s.id);
  return out;
}

Result<void> Connection::open_local_uni(std::uint64_t type, const std::vector<std::uint8_t>& first,
                                        std::int64_t* id_out) {
  std::int64_t id = -1;
  if (int rv = ngtcp2_conn_open_uni_stream(conn_, &id, nullptr); rv != 0) {
    return make_error(fmt::format("cannot open unidirectional stream: {}", ngtcp2_strerror(rv)));
  }
  Stream& s = get_or_create(id);
  // This kind marks streams that stay open for the connection's life; the drain checks skip them.
  s.kind = Kind::LocalUni;
  std::vector<std::uint8_t> bytes;
  append_varint(bytes, type);
  bytes.insert(bytes.end(), first.begin(), first.end());
  queue_send(s, bytes);
  if (id_out) *id_out = id;
  return {};
}

int Connection::on_handshake_completed() {
  state_ = State::Open;
  // Taken once here and kept in a field for peer_certificates().
  peer_chain_ = peer_chain(session_);
  Settings settings{
      {kSettingEnableConnectProtocol, 1}, {kSettingH3Datagram, 1}, {kSettingEnableWebtransport, 1}};
  // HTTP/3 wants SETTINGS as the first frame on the control stream, so they go out together with
  // the stream type. The two QPACK streams start with just their type. If the peer's limits leave
  // no room for all three, the connection is closed.
  if (!open_local_uni(kStreamControl, encode_settings_frame(settings), &ctrl_id_) ||
      !open_local_uni(kStreamQpackEncoder, {}, nullptr) ||
      !open_local_uni(kStreamQpackDecoder, {}, nullptr)) {
    pending_app_error_ = kH3InternalError;
    pending_app_reason_ = "cannot open HTTP/3 streams";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  if (role_ == Role::Client && peer_settings_) send_connect_request();
  return 0;
}

void Connection::send_connect_request() {
  // Both the handshake and the SETTINGS handler may call this; only the first call opens a stream.
  if (connect_sent_) return;
  connect_sent_ = true;
  std::int64_t id = -1;
  if (int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr); rv != 0) {
    session_state_ = SessionState::Failed;
    session_error_ = fmt::format("cannot open the CONNECT stream: {}", ngtcp2_strerror(rv));
    session_ev_.notify();
    return;
  }
  Stream& s = get_or_create(id);
  s.kind = Kind::Request;
  s.frames = std::make_unique<FrameReader>(65536);
  // The ID of the CONNECT stream is the session ID. It is set before the answer arrives, so that
  // on_request_data() can recognise a FIN that came instead of one.
  session_id_ = id;
  HeaderList request{{":method", "CONNECT"},   {":protocol", "webtransport"},
                     {":scheme", "https"},     {":authority", authority_},
                     {":path", request_path_}, {"sec-webtransport-http3-draft02", "1"}};
  auto block = qpack_enc_.encode(id, request);
  if (!block) {
    session_state_ = SessionState::Failed;
    session_error_ = "cannot encode the CONNECT request";
    session_ev_.notify();
    return;
  }
  std::vector<std::uint8_t> frame;
  append_frame_header(frame, kFrameHeaders, block->size());
  frame.insert(frame.end(), block->begin(), block->end());
  queue_send(s, frame);
}

// ---------------------------------------------------------------------------------------------
// Calls from the transport objects

asio::awaitable<Result<void>> Connection::wait_session() {
  // Keeps the connection alive while the coroutine is suspended. The other awaitable methods below
  // do the same.
  auto self = shared_from_this();
  for (;;) {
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
    if (state_ >= State::Closing) co_return make_error("connection closed: " + close_reason_);
    if (session_ended_ || session_state_ != SessionState::Established) {
      co_return make_error("no WebTransport session: " +
                           (close_reason_.empty() ? session_error_ : close_reason_));
    }
    std::int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    // The peer's stream limit is used up. cb_extend_max_local_streams_bidi() ends the wait, and
    // the loop then checks again whether connection and session still stand.
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
      co_await streams_ev_.wait();
      continue;
    }
    if (rv != 0) co_return make_error(fmt::format("cannot open stream: {}", ngtcp2_strerror(rv)));
    Stream& s = get_or_create(id);
    s.kind = Kind::Wt;
    std::vector<std::uint8_t> head;
    // The signal and the session ID must precede all data, as they tell the peer which session the
    // stream belongs to. They are queued before the handles exist, so no caller's write can get in
    // front.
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
    // Waiting streams are handed out before the state is checked, so one that arrived before the
    // connection closed still reaches the caller, unless end_session() has emptied the queue.
    while (!accept_queue_.empty()) {
      std::int64_t id = accept_queue_.front();
      accept_queue_.pop_front();
      Stream* s = find(id);
      if (!s) continue;
      s->queued_for_accept = false;
      co_return make_handles(*s);
    }
    if (state_ >= State::Closing) co_return make_error("connection closed: " + close_reason_);
    if (session_ended_) co_return make_error("session ended: " + close_reason_);
    if (session_state_ == SessionState::Failed) co_return make_error(session_error_);
    co_await accept_ev_.wait();
  }
}

asio::awaitable<Result<std::size_t>> Connection::read_some(std::int64_t id,
                                                           std::span<std::uint8_t> buf) {
  auto self = shared_from_this();
  for (;;) {
    Stream* s = find(id);
    if (!s) co_return make_error("stream is gone");
    // Buffered bytes are delivered before an end or an error is reported. Zero means the end of
    // the stream, but an empty buf gives zero too while data is waiting.
    if (!s->rx.empty()) {
      if (buf.empty()) co_return std::size_t{0};
      std::size_t n = s->rx.read(buf);
      credit(id, n);
      // The credit reaches the peer only in a packet, so a write is needed even if there is
      // nothing else to send.
      schedule_write();
      co_return n;
    }
    if (s->rx_fin) co_return std::size_t{0};
    if (s->rx_reset) {
      if (state_ >= State::Closing) co_return make_error("connection closed: " + close_reason_);
      co_return make_error(fmt::format("stream reset by peer (code {:#x})", s->rx_error));
    }
    if (state_ >= State::Closing) co_return make_error("connection closed: " + close_reason_);
    co_await s->read_ev.wait();
  }
}

asio::awaitable<Result<void>> Connection::write_all(std::int64_t id,
                                                    std::span<const std::uint8_t> data) {
  auto self = shared_from_this();
  std::size_t off = 0;
  while (off < data.size()) {
    // Looked up on each pass, since the stream may have been stopped or removed while the
    // coroutine was suspended. The caller's data is read piece by piece and must stay valid until
    // the call returns.
    Stream* s = find(id);
    if (!s) co_return make_error("stream is gone");
    if (state_ >= State::Closing) co_return make_error("connection closed: " + close_reason_);
    if (s->tx_stopped) {
      co_return make_error(fmt::format("stream stopped by peer (code {:#x})", s->tx_stop_code));
    }
    if (s->fin_queued) co_return make_error("stream already finished");
    std::uint64_t queued = s->tx_unsent();
    // Limits the bytes of this stream not yet put into packets. account_sent() wakes the writer
    // once they have fallen to half the limit.
    if (queued >= settings_.stream_send_buffer) {
      s->writer_waiting = true;
      co_await s->write_ev.wait();
      continue;
    }
    // Limits the unacknowledged bytes of all streams together, which bounds the memory held for a
    // slow or silent peer.
    if (conn_unacked_ >= settings_.connection_send_window) {
      conn_write_waiting_ = true;
      co_await conn_write_ev_.wait();
      continue;
    }
    // With a stream buffer of 100 of which 70 are used, and a connection window of 1000 of which
    // 980 are used, the room is min(30, 20) = 20. The next pass then waits on the connection
    // window. Both subtractions stay positive thanks to the two checks above.
    std::size_t room = static_cast<std::size_t>(std::min(
        settings_.stream_send_buffer - queued, settings_.connection_send_window - conn_unacked_));
    std::size_t take = std::min(room, data.size() - off);
    queue_send(*s, data.subspan(off, take));
    off += take;
    schedule_write();
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Connection::flush(std::int64_t id) {
  auto self = shared_from_this();
  for (;;) {
    Stream* s = find(id);
    if (!s) co_return make_error("stream is gone");
    if (s->tx_stopped) {
      co_return make_error(fmt::format("stream stopped by peer (code {:#x})", s->tx_stop_code));
    }
    // Done once the last byte has gone into a packet, not when the peer has acknowledged it.
    // Checked before the connection state, so data that went out before a close still counts as
    // flushed.
    if (s->tx_sent >= s->tx_end()) co_return Result<void>{};
    if (state_ >= State::Closing) co_return make_error("connection closed: " + close_reason_);
    s->flush_waiting = true;
    co_await s->write_ev.wait();
  }
}

asio::awaitable<Result<void>> Connection::finish(std::int64_t id) {
  auto self = shared_from_this();
  Stream* s = find(id);
  if (!s) co_return make_error("stream is gone");
  if (state_ >= State::Closing) co_return make_error("connection closed: " + close_reason_);
  if (s->tx_stopped) {
    co_return make_error(fmt::format("stream stopped by peer (code {:#x})", s->tx_stop_code));
  }
  // Returns once the FIN is queued, without waiting for it to be sent. A second call changes
  // nothing and succeeds.
  if (!s->fin_queued) {
    s->fin_queued = true;
    mark_sendable(*s);
    schedule_write();
  }
  co_return Result<void>{};
}

void Connection::release_recv(std::int64_t id) {
  Stream* s = find(id);
  if (!s) return;
  s->recv_held = false;
  // A reader that leaves early makes the peer stop sending. If the stream has already ended, only
  // the credit for the unread bytes is left to give back.
  if (!s->rx_fin && !s->rx_reset && !s->quic_closed) {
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
  // Dropping the handle without finish() sends an ordinary FIN after the queued data, so the peer
  // sees a normal end and no reset.
  if (!s->fin_queued && !s->tx_stopped && !s->quic_closed) {
    s->fin_queued = true;
    mark_sendable(*s);
    schedule_write();
  }
  maybe_erase(id);
}

void Connection::release_holder() {
  if (holders_ > 0) --holders_;
  if (holders_ > 0 || state_ >= State::Closing) return;
  // Nobody can use the connection any more. Let queued data reach the peer first, then close.
  drain_then_close_ = true;
  check_drained();
  // check_drained() clears the flag when it has already posted the close. Otherwise setup_timer_
  // is reused as a ten-second limit on the draining, which replaces any setup wait still pending
  // on it.
  if (drain_then_close_ && state_ < State::Closing) {
    setup_timer_.expires_after(std::chrono::seconds(10));
    setup_timer_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->close(kH3NoError, "closed by the application");
    });
  }
}

bool Connection::send_idle() const {
  for (const auto& [id, s] : streams_) {
    // The local control streams never finish, and stopped or closed streams will get no more
    // acknowledgements, so neither may hold this up. For the others an empty tx means that all was
    // acknowledged, as bytes leave it only then.
    if (s->kind == Kind::LocalUni || s->tx_stopped || s->quic_closed) continue;
    if (!s->tx.empty() || (s->fin_queued && !s->fin_sent)) return false;
  }
  return true;
}

void Connection::check_drained() {
  if (!drain_then_close_ || state_ >= State::Closing) return;
  for (auto& [id, s] : streams_) {
    if (s->kind == Kind::LocalUni) continue;
    if (!s->tx.empty() || (s->fin_queued && !s->fin_sent && !s->tx_stopped)) return;
  }
  // Cleared first, so that later acknowledgements do not post a second close. The close is posted
  // because this can run inside an ngtcp2 callback.
  drain_then_close_ = false;
  asio::post(io_,
             [self = shared_from_this()] { self->close(kH3NoError, "closed by the application"); });
}

void Connection::close(std::uint64_t app_error, const std::string& reason) {
  // Repeated calls do nothing, so the first code and reason stand. Only the code is sent to the
  // peer; the text stays on this side.
  if (state_ >= State::Closing || !conn_) return;
  ngtcp2_ccerr_set_application_error(&last_error_, app_error, nullptr, 0);
  send_close_packet();
  enter_closed(State::Closing, reason);
  schedule_finish();
}

// ---------------------------------------------------------------------------------------------
// I/O

void Connection::on_datagram(const ngtcp2_path& path, const ngtcp2_pkt_info& pi,
                             const std::uint8_t* data, std::size_t len) {
  if (state_ >= State::Closing || !conn_) return;
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, now_ts());
  if (rv == 0) return;
  // The peer has sent its own close, so no close packet goes back. Its code and text become the
  // reason the callers see.
  if (rv == NGTCP2_ERR_DRAINING) {
    const ngtcp2_ccerr* cc = ngtcp2_conn_get_ccerr(conn_);
    std::string reason = fmt::format("closed by peer (code {:#x})", cc ? cc->error_code : 0);
    if (cc && cc->reasonlen) {
      reason += ": " + std::string(reinterpret_cast<const char*>(cc->reason), cc->reasonlen);
    }
    enter_closed(State::Draining, reason);
    schedule_finish();
    return;
  }
  // ngtcp2 asks for the connection to be dropped silently, so it finishes at once, with neither a
  // packet nor a waiting time.
  if (rv == NGTCP2_ERR_DROP_CONN) {
    enter_closed(State::Draining, "connection dropped");
    finish_now();
    return;
  }
  std::string reason;
  // The most specific cause wins: a TLS alert, then the HTTP/3 code a callback left behind, then
  // ngtcp2's own error. Each needs its own form of close frame, which send_close_packet() takes
  // from last_error_.
  if (rv == NGTCP2_ERR_CRYPTO) {
    std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    ngtcp2_ccerr_set_tls_alert(&last_error_, alert, nullptr, 0);
    reason = fmt::format("TLS handshake failed: {} (alert {})",
                         gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert))
                             ? gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert))
                             : "unknown",
                         alert);
  } else if (pending_app_error_) {
    ngtcp2_ccerr_set_application_error(&last_error_, pending_app_error_, nullptr, 0);
    reason = fmt::format("{} (code {:#x})", pending_app_reason_, pending_app_error_);
  } else {
    ngtcp2_ccerr_set_liberr(&last_error_, rv, nullptr, 0);
    reason = fmt::format("QUIC error: {}", ngtcp2_strerror(rv));
  }
  send_close_packet();
  enter_closed(State::Closing, reason);
  schedule_finish();
}

void Connection::account_sent(Stream& s, ngtcp2_ssize ndatalen, bool fin_flag) {
  // ngtcp2 leaves -1 here when the packet took nothing from the stream, not even a FIN.
  if (ndatalen < 0) return;
  s.tx_sent += static_cast<std::uint64_t>(ndatalen);
  // The FIN flag is passed before it is known how much fits. With 3000 bytes queued and 1100 taken
  // the FIN has not gone out; it counts only when the last byte has.
  if (fin_flag && s.tx_sent >= s.tx_end()) s.fin_sent = true;
  if (s.flush_waiting && s.tx_sent >= s.tx_end()) {
    s.flush_waiting = false;
    s.write_ev.notify();
  }
  // Waiting until half the buffer is free lets a writer refill it in larger steps instead of
  // waking for each packet.
  if (s.writer_waiting && s.tx_unsent() <= settings_.stream_send_buffer / 2) {
    s.writer_waiting = false;
    s.write_ev.notify();
  }
}

ngtcp2_ssize Connection::write_one_packet(ngtcp2_path* path, ngtcp2_pkt_info* pi,
                                          std::uint8_t* dest, std::size_t destlen,
                                          ngtcp2_tstamp ts) {
  for (;;) {
    Stream* s = nullptr;
    // Entries can go stale while they are listed, through a stop, a reset or a closed stream. They
    // are removed here until a stream that can send is at the front.
    while (!send_list_.empty()) {
      s = find(send_list_.front());
      if (s && s->has_unsent() && !s->tx_blocked && !s->tx_stopped && !s->quic_closed) break;
      if (s) s->in_send_list = false;
      send_list_.pop_front();
      s = nullptr;
    }
    ngtcp2_vec vecs[16];
    std::size_t nvecs = 0;
    std::int64_t sid = -1;
    // Lets ngtcp2 leave the packet open, so that data from several small streams can share it.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    bool fin = false;
    if (s) {
      sid = s->id;
      // The queue starts at the first unacknowledged byte, so the bytes already sent are skipped:
      // with tx_acked 1000 and tx_sent 1600, the pieces start 600 bytes in.
      nvecs = s->tx.pieces(static_cast<std::size_t>(s->tx_sent - s->tx_acked), vecs, 16);
      std::uint64_t covered = 0;
      for (std::size_t i = 0; i < nvecs; ++i) covered += vecs[i].len;
      // At most 16 pieces are offered, which may fall short of the queue's end. The FIN may go
      // along only when they reach it.
      if (s->fin_queued && s->tx_sent + covered >= s->tx_end()) {
        fin = true;
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
    }
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, path, pi, dest, destlen, &ndatalen, flags,
                                               sid, vecs, nvecs, ts);
    if (n < 0) {
      switch (n) {
        // The data was taken and the packet still has room. The loop must go on with the same
        // buffer; once no stream is left, the call with stream -1 completes the packet.
        case NGTCP2_ERR_WRITE_MORE:
          account_sent(*s, ndatalen, fin);
          if (!s->has_unsent()) {
            s->in_send_list = false;
            send_list_.pop_front();
          }
          continue;
        // The stream stays off the list until cb_extend_max_stream_data() clears the mark, and the
        // others can still fill this packet.
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          s->tx_blocked = true;
          s->in_send_list = false;
          send_list_.pop_front();
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
        case NGTCP2_ERR_STREAM_NOT_FOUND:
          s->tx_stopped = true;
          s->in_send_list = false;
          send_list_.pop_front();
          continue;
        default:
          return n;
      }
    }
    if (s) {
      account_sent(*s, ndatalen, fin);
      // Round robin: a stream that still has data goes behind the others.
      if (!send_list_.empty() && send_list_.front() == s->id) {
        send_list_.pop_front();
        if (s->has_unsent()) {
          send_list_.push_back(s->id);
        } else {
          s->in_send_list = false;
        }
      }
    }
    // A positive result is the packet's size; zero means that nothing can be sent now.
    return n;
  }
}

void Connection::schedule_write() {
  // All requests made before the posted call runs share one write(), so a burst of small writes
  // can be packed together.
  if (write_scheduled_) return;
  write_scheduled_ = true;
  asio::post(io_, [self = shared_from_this()] {
    // Cleared before write(), so that a request made during it posts a new call and is not lost.
    self->write_scheduled_ = false;
    self->write();
  });
}

void Connection::write() {
  // in_write_ stops re-entry, which would overwrite the shared transmit buffer. write_blocked_
  // holds new packets back while an earlier batch waits for the socket.
  if (!conn_ || state_ >= State::Closing || in_write_ || write_blocked_ || !ep_) return;
  in_write_ = true;
  ngtcp2_tstamp ts = now_ts();
  std::size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  std::uint8_t* txbuf = ep_->tx_buffer();
  for (int round = 0; round < 64; ++round) {
    std::size_t quantum = std::min(ngtcp2_conn_get_send_quantum(conn_), kTxBufSize);
    // The batch is cut to what congestion control allows in one burst: a quantum of 12000 with
    // 1200-byte packets gives 10. A quantum below one packet gives 0, which is raised to 1 so that
    // acknowledgements can still go out.
    std::size_t max_pkts = std::max<std::size_t>(1, std::min(kMaxGsoPackets, quantum / max_udp));
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    std::size_t pos = 0;
    std::size_t gso = 0;
    std::uint8_t ecn = 0;
    bool done = false;
    for (std::size_t i = 0; i < max_pkts; ++i) {
      ngtcp2_pkt_info this_pi{};
      ngtcp2_ssize n = write_one_packet(&ps.path, &this_pi, txbuf + pos, max_udp, ts);
      if (n < 0) {
        in_write_ = false;
        // in_write_ is already cleared here, and fail_connection() builds its close packet in the
        // same transmit buffer, so the unsent batch is given up.
        fail_connection(static_cast<int>(n));
        return;
      }
      if (n == 0) {
        done = true;
        break;
      }
      if (i == 0) {
        // The first packet sets the segment size by which the batch is cut up again. Sizes of
        // 1200, 1200 and 700 give pos 3100 and gso 1200, so only the last segment may be shorter.
        gso = static_cast<std::size_t>(n);
        ecn = this_pi.ecn;
        pi = this_pi;
      }
      pos += static_cast<std::size_t>(n);
      if (static_cast<std::size_t>(n) < gso || this_pi.ecn != ecn) {
        // A short packet ends a batch of equal-size segments. A changed ECN mark would need its
        // own batch; it only happens around ECN validation and costs nothing to send as is.
        break;
      }
    }
    if (pos > 0) {
      auto r = ep_->send_packets(ps.path, ecn, txbuf, pos, gso);
      if (r == Endpoint::SendResult::WouldBlock) {
        // The transmit buffer belongs to the endpoint and will be used again, so the batch is
        // copied, along with its path. To ngtcp2 these packets count as sent, so they must go out
        // later just as they are.
        pending_buf_.assign(txbuf, txbuf + pos);
        pending_len_ = pos;
        pending_gso_ = gso;
        pending_ecn_ = ecn;
        ngtcp2_path_storage_init(&pending_path_, ps.path.local.addr, ps.path.local.addrlen,
                                 ps.path.remote.addr, ps.path.remote.addrlen, nullptr);
        write_blocked_ = true;
        ngtcp2_conn_update_pkt_tx_time(conn_, ts);
        ep_->wait_writable(shared_from_this());
        break;
      }
      ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    }
    // An unfilled batch means there is nothing more to send.
    if (done || pos == 0) break;
    // Pacing: stop when the next packet is not due yet; the timer brings us back.
    if (ngtcp2_conn_get_expiry(conn_) > ts) break;
  }
  in_write_ = false;
  arm_timer();
}

bool Connection::flush_pending_tx() {
  if (pending_len_ == 0) return true;
  auto r = ep_->send_packets(pending_path_.path, pending_ecn_, pending_buf_.data(), pending_len_,
                             pending_gso_);
  // The batch stays in place for the next attempt.
  if (r == Endpoint::SendResult::WouldBlock) return false;
  pending_len_ = 0;
  pending_buf_ = {};
  return true;
}

void Connection::on_writable() {
  if (!ep_ || state_ == State::Finished) return;
  // The held batch leaves before any newer packet. write_blocked_ falls only after that, and then
  // write() sends what was queued meanwhile.
  if (!flush_pending_tx()) {
    ep_->wait_writable(shared_from_this());
    return;
  }
  write_blocked_ = false;
  write();
}

void Connection::arm_timer() {
  if (!conn_ || state_ >= State::Closing) return;
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  // Most writes leave the expiry as it was, and the timer need not be set again.
  if (expiry == armed_expiry_) return;
  armed_expiry_ = expiry;
  if (expiry == UINT64_MAX) {
    timer_.cancel();
    return;
  }
  // Setting a new time cancels the earlier wait, whose handler then sees ec and returns.
  timer_.expires_at(to_time_point(expiry));
  timer_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->on_timer();
  });
}

void Connection::on_timer() {
  // The timer has fired and nothing is armed now. Without this, arm_timer() would take an
  // unchanged expiry for one already armed and never wait for it.
  armed_expiry_ = UINT64_MAX;
  if (state_ == State::Finished) return;
  if (state_ >= State::Closing) {
    finish_now();
    return;
  }
  // Handles what came due, such as loss detection; the write() at the end sends the resulting
  // packets and arms the timer again.
  int rv = ngtcp2_conn_handle_expiry(conn_, now_ts());
  // After an idle time-out the connection ends silently on both sides, so no close packet is sent.
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    enter_closed(State::Draining, "idle timeout");
    finish_now();
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    enter_closed(State::Draining, "handshake timed out");
    finish_now();
    return;
  }
  if (rv != 0) {
    fail_connection(rv);
    return;
  }
  write();
}

void Connection::on_setup_timeout() {
  if (state_ >= State::Closing || session_state_ != SessionState::Pending) return;
  // Before the handshake is done an HTTP/3 code cannot be used, so the time-out is sent as a
  // transport error. Afterwards close() sends an HTTP/3 code.
  if (state_ == State::Handshaking) {
    ngtcp2_ccerr_set_liberr(&last_error_, NGTCP2_ERR_HANDSHAKE_TIMEOUT, nullptr, 0);
    send_close_packet();
    enter_closed(State::Closing, "handshake timed out");
    schedule_finish();
    return;
  }
  close(kH3RequestRejected, "no WebTransport session request in time");
}

void Connection::fail_connection(int liberr) {
  if (state_ >= State::Closing) return;
  // Must come before send_close_packet(), which reads the error from last_error_.
  ngtcp2_ccerr_set_liberr(&last_error_, liberr, nullptr, 0);
  send_close_packet();
  enter_closed(State::Closing, fmt::format("QUIC error: {}", ngtcp2_strerror(liberr)));
  schedule_finish();
}

void Connection::send_close_packet() {
  if (!conn_ || !ep_) return;
  // ngtcp2 is already closing or draining, and no second close is due.
  if (ngtcp2_conn_in_closing_period(conn_) || ngtcp2_conn_in_draining_period(conn_)) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  std::uint8_t* txbuf = ep_->tx_buffer();
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, txbuf, max_udp,
                                                      &last_error_, now_ts());
  // Sent once and never repeated: the result is ignored, and if the packet is lost the peer finds
  // out through its own idle time-out.
  if (n > 0) {
    (void)ep_->send_packets(ps.path, pi.ecn, txbuf, static_cast<std::size_t>(n),
                            static_cast<std::size_t>(n));
  }
}

void Connection::enter_closed(State s, const std::string& reason) {
  // The first cause of a close is kept; later ones change neither the state nor the reason.
  if (state_ >= State::Closing) return;
  state_ = s;
  // A reason left by end_session() tells callers more than the close that follows from it, so it
  // is not overwritten.
  if (close_reason_.empty() || !session_ended_) close_reason_ = reason;
  if (session_state_ == SessionState::Pending) {
    session_state_ = SessionState::Failed;
    session_error_ = reason;
  }
  setup_timer_.cancel();
  MCE_LOG_DEBUG(log::Category::BaseWebtransport,
                "[BASE WEBTRANSPORT] [{}] QUIC connection {} from {} closing: {}", numeric_id_,
                remote_address_, reason);
  // Last, because the woken coroutines look at the state and the reason set above.
  wake_all();
}

void Connection::schedule_finish() {
  if (finish_scheduled_) return;
  finish_scheduled_ = true;
  // The IDs stay registered for three probe timeouts, so that late packets still find this
  // connection and are ignored. With a timeout of 100 ms it finishes after 300 ms. timer_ is free
  // for this, as arm_timer() does nothing once the state is Closing.
  ngtcp2_duration pto = conn_ ? ngtcp2_conn_get_pto(conn_) : 0;
  timer_.expires_after(std::chrono::nanoseconds(3 * pto));
  timer_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->finish_now();
  });
}

void Connection::finish_now() {
  if (state_ == State::Finished) return;
  // connection_finished() may drop the endpoint's last reference, and this object must live until
  // the method returns.
  auto self = shared_from_this();
  state_ = State::Finished;
  timer_.cancel();
  setup_timer_.cancel();
  wake_all();
  if (ep_) {
    for (const auto& cid : cids_) ep_->dissociate_cid(cid);
    cids_.clear();
    Endpoint* ep = ep_;
    // Cleared before the call, so that nothing started by it can reach the endpoint through this
    // connection again.
    ep_ = nullptr;
    ep->connection_finished(this);
  }
}

void Connection::detach() {
  // Runs while ep_ is still set, so that the close packet can be handed to the endpoint.
  if (state_ < State::Closing) close(kH3NoError, "endpoint shut down");
  // Unlike finish_now(), this neither deregisters the IDs nor reports back, because the endpoint
  // itself is going away and made the call.
  cids_.clear();
  ep_ = nullptr;
  state_ = State::Finished;
  timer_.cancel();
  setup_timer_.cancel();
  wake_all();
}

void Connection::wake_all() {
  // Waiters are not told the cause, so the caller must have set the final state first; a coroutine
  // that found it unchanged would go back to waiting.
  for (auto& [id, s] : streams_) {
    s->read_ev.notify();
    s->write_ev.notify();
  }
  session_ev_.notify();
  accept_ev_.notify();
  streams_ev_.notify();
  conn_write_ev_.notify();
}

}  // namespace mce::webtransport
