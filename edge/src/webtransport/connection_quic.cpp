// QUIC driving: construction, connection ids, packets in and out, timers and closing.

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
#include <utility>

#include "debug_logging/debug_logging.h"
#include "metrics/edge_metrics.h"
#include "webtransport/connection.h"
#include "webtransport/http3_layer.h"
#include "webtransport/peer_identity.h"

namespace mce::webtransport {
namespace {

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

constexpr std::size_t kMaxGsoPackets = 44;
// Batches (of up to kMaxGsoPackets packets) one connection writes per loop turn.
constexpr int kMaxBatchesPerTurn = 2;
// An expiry closer than this is waited for by queueing a check behind the loop's ready work
// rather than by a kernel timer.
constexpr ngtcp2_duration kNearExpiry = 20 * NGTCP2_MICROSECONDS;
// An expiry at least this far off is the keep-alive, the idle time-out or a loss timer already
// backed off several times: it may run up to ExpiryQueue::kLaxGrain late, and so share its
// wake-up with those of other connections. Nearer ones (pacing, acknowledgement delay, loss
// detection) are kept exactly.
constexpr ngtcp2_duration kLaxExpiry = 2 * NGTCP2_SECONDS;
constexpr std::size_t kTxBufSize = Endpoint::kTxBufferSize;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction

Connection::Connection(asio::io_context& io, Endpoint* ep, Role role,
                       std::shared_ptr<TlsContext> tls, const QuicSettings& settings,
                       std::string authority, std::string request_path)
    : io_(io),
      ep_(ep),
      role_(role),
      tls_(std::move(tls)),
      settings_(settings),
      numeric_id_(g_next_connection_id.fetch_add(1)),
      expiries_(ep ? &ep->expiries() : nullptr),
      expiry_(&Connection::on_expiry_entry, this),
      clock_(ep ? ep->expiries().clock() : real_clock()),
      deadline_(&Connection::on_deadline_entry, this),
      streams_ev_(io.get_executor()),
      conn_write_ev_(io.get_executor()),
      h3_(std::make_unique<Http3Layer>(*this, io.get_executor(), settings.max_request_header_bytes,
                                       std::move(authority), std::move(request_path))) {
  ngtcp2_path_storage_zero(&path_);
  ngtcp2_path_storage_zero(&pending_path_);
  ngtcp2_ccerr_default(&last_error_);
  conn_ref_.get_conn = &Connection::get_conn;
  conn_ref_.user_data = this;
}

Connection::~Connection() {
  leave_expiries();
  if (conn_) ngtcp2_conn_del(conn_);
  if (session_) gnutls_deinit(session_);
}

ngtcp2_conn* Connection::get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<Connection*>(ref->user_data)->conn_;
}

void Connection::cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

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
  cb.recv_crypto_data = &Connection::cb_recv_crypto_data;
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
  s.initial_ts = clock_.now();
  // The configured windows are the ceiling of auto-tuning: the bound on what a peer can make us
  // buffer.
  s.max_window = settings_.connection_window;
  s.max_stream_window = settings_.stream_window;
  s.handshake_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::min(settings_.handshake_timeout, settings_.session_setup_timeout))
          .count());
}

void Connection::open_qlog(ngtcp2_settings& s, const ngtcp2_cid& original_dcid) {
  std::string id;
  for (std::size_t i = 0; i < original_dcid.datalen; ++i) {
    id += fmt::format("{:02x}", original_dcid.data[i]);
  }
  auto file = settings_.qlog->create(id);
  if (!file) {
    // Once per process: a directory that refuses one file refuses the next too.
    static std::atomic<bool> reported{false};
    if (!reported.exchange(true)) {
      MCE_LOG_WARN(log::Category::BaseWebtransport,
                   "[BASE WEBTRANSPORT] [{}] No qlog trace for new connections: {}",
                   file.message());
    }
    return;
  }
  qlog_ = std::move(*file);
  s.qlog_write = &Connection::cb_qlog_write;
}

void Connection::cb_qlog_write(void* user, std::uint32_t flags, const void* data, std::size_t len) {
  auto* self = static_cast<Connection*>(user);
  if (!self->qlog_) return;
  self->qlog_->write(data, len);
  if (flags & NGTCP2_QLOG_WRITE_FLAG_FIN) self->qlog_->finish();
}

void Connection::fill_transport_params(ngtcp2_transport_params& p) const {
  ngtcp2_transport_params_default(&p);
  const std::uint64_t stream_window =
      std::min(settings_.initial_stream_window, settings_.stream_window);
  p.initial_max_stream_data_bidi_local = stream_window;
  p.initial_max_stream_data_bidi_remote = stream_window;
  p.initial_max_stream_data_uni = stream_window;
  p.initial_max_data = std::min(settings_.initial_connection_window, settings_.connection_window);
  p.initial_max_streams_bidi = settings_.max_bidi_streams;
  p.initial_max_streams_uni = settings_.max_uni_streams;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(settings_.idle_timeout).count());
  // HTTP/3 datagrams are announced in SETTINGS; peers insist on the transport parameter too.
  p.max_datagram_frame_size = 65535;
}

void Connection::set_path(const ngtcp2_path& path) {
  ngtcp2_path_storage_init(&path_, path.local.addr, path.local.addrlen, path.remote.addr,
                           path.remote.addrlen, nullptr);
  remote_address_ = format_address(path.remote.addr);
}

Result<std::shared_ptr<Connection>> Connection::create_server(
    asio::io_context& io, Endpoint* ep, std::shared_ptr<ConnectionIdGenerator> ids,
    std::shared_ptr<TlsContext> tls, const QuicSettings& settings, const ngtcp2_path& path,
    const ngtcp2_pkt_hd& hd, const ngtcp2_cid* retried_from, const std::uint8_t* static_secret,
    std::size_t secret_len) {
  std::shared_ptr<Connection> c(new Connection(io, ep, Role::Server, std::move(tls), settings));
  c->static_secret_ = static_secret;
  c->static_secret_len_ = secret_len;
  c->ids_ = std::move(ids);
  c->set_path(path);

  ngtcp2_cid scid;
  if (!c->ids_->generate(scid, kConnectionIdLen)) {
    return make_error("cannot create QUIC connection: no connection ID");
  }

  ngtcp2_settings s;
  c->fill_settings(s);
  if (settings.qlog) c->open_qlog(s, hd.dcid);
  ngtcp2_transport_params p;
  c->fill_transport_params(p);
  p.original_dcid = hd.dcid;
  p.original_dcid_present = 1;
  if (retried_from) {
    // The end proved its address with our Retry token: both ids go into the transport
    // parameters, which the end checks against what it sent and received.
    p.original_dcid = *retried_from;
    p.retry_scid = hd.dcid;
    p.retry_scid_present = 1;
    s.token = hd.token;
    s.tokenlen = hd.tokenlen;
    s.token_type = NGTCP2_TOKEN_TYPE_RETRY;
  }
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
  c->cids_.push_back(scid);
  c->cids_.push_back(hd.dcid);
  ep->associate_cid(scid, c.get());
  ep->associate_cid(hd.dcid, c.get());

  c->arm_deadline(Deadline::SessionSetup, settings.session_setup_timeout);
  return c;
}

Result<std::shared_ptr<Connection>> Connection::create_client(
    asio::io_context& io, Endpoint* ep, std::shared_ptr<ConnectionIdGenerator> ids,
    std::shared_ptr<TlsContext> tls, const QuicSettings& settings, const ngtcp2_path& path,
    std::string authority, std::string request_path, std::span<const std::uint8_t> resume) {
  std::shared_ptr<Connection> c(new Connection(io, ep, Role::Client, std::move(tls), settings,
                                               std::move(authority), std::move(request_path)));
  c->set_path(path);
  c->ids_ = std::move(ids);

  // The first destination ID only names the connection until the server has chosen its own; it
  // is longer than the server's IDs, as QUIC asks of it (at least 8 bytes).
  ngtcp2_cid dcid, scid;
  if (!c->ids_->generate(dcid, 18) || !c->ids_->generate(scid, kConnectionIdLen)) {
    return make_error("cannot create QUIC connection: no connection ID");
  }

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
  if (!resume.empty()) {
    if (auto r = TlsContext::offer_resumption(c->session_, resume); !r) return r.error();
  }
  ngtcp2_conn_set_tls_native_handle(c->conn_, c->session_);
  ngtcp2_conn_set_keep_alive_timeout(
      c->conn_,
      static_cast<ngtcp2_duration>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(settings.keep_alive).count()));
  c->arm_deadline(Deadline::SessionSetup, settings.session_setup_timeout);
  return c;
}

// ---------------------------------------------------------------------------------------------
// Connection ids

int Connection::cb_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                         std::size_t cidlen, void* user) {
  auto* c = static_cast<Connection*>(user);
  if (!c->ids_->generate(*cid, cidlen)) return NGTCP2_ERR_CALLBACK_FAILURE;
  if (c->static_secret_) {
    if (ngtcp2_crypto_generate_stateless_reset_token(token, c->static_secret_,
                                                     c->static_secret_len_, cid) != 0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
  } else if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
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
// Closing when the application lets go

void Connection::release_holder() {
  if (holders_ > 0) --holders_;
  if (holders_ > 0 || state_ >= State::Closing) return;
  // Nobody can use the connection any more. Let queued data reach the peer first, then close.
  drain_then_close_ = true;
  check_drained();
  if (drain_then_close_ && state_ < State::Closing) {
    arm_deadline(Deadline::Drain, std::chrono::seconds(10));
  }
}

void Connection::check_drained() {
  if (!drain_then_close_ || state_ >= State::Closing) return;
  for (auto& [id, s] : streams_) {
    if (s->use == Use::LocalControl) continue;
    if (!s->tx.empty() || (s->fin_queued && !s->fin_sent && !s->tx_stopped)) return;
  }
  drain_then_close_ = false;
  asio::post(io_,
             [self = shared_from_this()] { self->close(kH3NoError, "closed by the application"); });
}

void Connection::close(std::uint64_t app_error, const CloseReason& reason) {
  if (state_ >= State::Closing || !conn_) return;
  ngtcp2_ccerr_set_application_error(&last_error_, app_error, nullptr, 0);
  send_close_packet();
  enter_closed(State::Closing, reason);
  schedule_finish();
}

// ---------------------------------------------------------------------------------------------
// I/O

int Connection::cb_recv_crypto_data(ngtcp2_conn* conn, ngtcp2_encryption_level level,
                                    std::uint64_t offset, const std::uint8_t* data, std::size_t len,
                                    void* user) {
  auto* c = static_cast<Connection*>(user);
  // With the session let go, a handshake message after the handshake is one QUIC does not allow
  // an end to send (a key update, or a certificate nobody asked for): the connection is closed.
  if (!c->session_) return NGTCP2_ERR_PROTO;
  return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, len, user);
}

void Connection::release_tls_session() {
  ngtcp2_conn_set_tls_native_handle(conn_, nullptr);
  gnutls_deinit(session_);
  session_ = nullptr;
}

void Connection::on_datagram(const ngtcp2_path& path, const ngtcp2_pkt_info& pi,
                             const std::uint8_t* data, std::size_t len) {
  if (state_ >= State::Closing || !conn_) return;
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, clock_.now());
  if (rv == 0) {
    if (role_ == Role::Server && session_ && state_ == State::Open) release_tls_session();
    return;
  }
  if (rv == NGTCP2_ERR_DRAINING) {
    const ngtcp2_ccerr* cc = ngtcp2_conn_get_ccerr(conn_);
    // An orderly close: QUIC's NO_ERROR, or an application close with H3_NO_ERROR or 0 (what
    // peers send when they simply hang up).
    if (cc && ((cc->type == NGTCP2_CCERR_TYPE_TRANSPORT && cc->error_code == NGTCP2_NO_ERROR) ||
               (cc->type == NGTCP2_CCERR_TYPE_APPLICATION &&
                (cc->error_code == 0 || cc->error_code == kH3NoError)))) {
      peer_closed_cleanly_ = true;
    }
    std::string reason = fmt::format("closed by peer (code {:#x})", cc ? cc->error_code : 0);
    if (cc && cc->reasonlen) {
      reason += ": " + std::string(reinterpret_cast<const char*>(cc->reason), cc->reasonlen);
    }
    enter_closed(State::Draining, {CloseKind::Other, reason});
    schedule_finish();
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    enter_closed(State::Draining, {CloseKind::Other, "connection dropped"});
    finish_now();
    return;
  }
  CloseReason reason;
  if (rv == NGTCP2_ERR_CRYPTO) {
    std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    ngtcp2_ccerr_set_tls_alert(&last_error_, alert, nullptr, 0);
    reason.kind = CloseKind::TlsFailed;
    reason.text =
        fmt::format("TLS handshake failed: {} (alert {})",
                    gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert))
                        ? gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert))
                        : "unknown",
                    alert);
  } else if (pending_app_error_) {
    ngtcp2_ccerr_set_application_error(&last_error_, pending_app_error_, nullptr, 0);
    reason.text = fmt::format("{} (code {:#x})", pending_app_reason_, pending_app_error_);
  } else {
    ngtcp2_ccerr_set_liberr(&last_error_, rv, nullptr, 0);
    reason.text = fmt::format("QUIC error: {}", ngtcp2_strerror(rv));
  }
  send_close_packet();
  enter_closed(State::Closing, reason);
  schedule_finish();
}

ngtcp2_ssize Connection::write_one_packet(ngtcp2_path* path, ngtcp2_pkt_info* pi,
                                          std::uint8_t* dest, std::size_t destlen,
                                          ngtcp2_tstamp ts) {
  for (;;) {
    Stream* s = nullptr;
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
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    bool fin = false;
    if (s) {
      sid = s->id;
      nvecs = s->tx.pieces(static_cast<std::size_t>(s->tx_sent - s->tx_acked), vecs, 16);
      std::uint64_t covered = 0;
      for (std::size_t i = 0; i < nvecs; ++i) covered += vecs[i].len;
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
        case NGTCP2_ERR_WRITE_MORE:
          account_sent(*s, ndatalen, fin);
          if (!s->has_unsent()) {
            s->in_send_list = false;
            send_list_.pop_front();
          }
          continue;
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          s->tx_blocked = true;
          s->in_send_list = false;
          send_list_.pop_front();
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
        case NGTCP2_ERR_STREAM_NOT_FOUND:
          // The peer sent STOP_SENDING (ngtcp2 has reset our direction) or the stream is gone:
          // what is queued will never be sent, and a writer waiting for room learns it now.
          s->tx_stopped = true;
          s->in_send_list = false;
          send_list_.pop_front();
          drop_tx(*s);
          s->write_ev.notify();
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
    return n;
  }
}

void Connection::schedule_write() {
  if (write_scheduled_) return;
  write_scheduled_ = true;
  asio::post(io_, [self = shared_from_this()] {
    self->write_scheduled_ = false;
    self->write();
  });
}

void Connection::write() {
  if (!conn_ || state_ >= State::Closing || in_write_ || write_blocked_ || !ep_) return;
  in_write_ = true;
  ngtcp2_tstamp ts = clock_.now();
  std::size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  std::uint8_t* txbuf = ep_->tx_buffer();
  // One connection writes at most kMaxBatchesPerTurn batches per loop turn, then queues itself
  // behind the other ready work: busy connections take turns (round robin through the loop's
  // queue) and a small message to another connection waits behind at most a batch or two.
  bool more = false;
  for (int round = 0; round < kMaxBatchesPerTurn; ++round) {
    std::size_t quantum = std::min(ngtcp2_conn_get_send_quantum(conn_), kTxBufSize);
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
      // The kernel cuts a batch into datagrams of the first one's size, so a later datagram may
      // be no larger (a padded Initial of 1200 bytes is often followed by fuller Handshake
      // datagrams, which would arrive cut in two). What does not fit goes in the next batch.
      ngtcp2_ssize n =
          write_one_packet(&ps.path, &this_pi, txbuf + pos, i == 0 ? max_udp : gso, ts);
      if (n < 0) {
        in_write_ = false;
        fail_connection(static_cast<int>(n));
        return;
      }
      if (n == 0) {
        // Nothing left to write, or (after the first) nothing that fits this batch's size.
        done = i == 0;
        break;
      }
      if (i == 0) {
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
    if (done || pos == 0) break;
    // Pacing: stop when the next packet is not due yet; the timer brings us back.
    if (ngtcp2_conn_get_expiry(conn_) > ts) break;
    more = round + 1 == kMaxBatchesPerTurn;
  }
  in_write_ = false;
  if (more) {
    schedule_write();
  } else {
    arm_timer();
  }
}

bool Connection::flush_pending_tx() {
  if (pending_len_ == 0) return true;
  auto r = ep_->send_packets(pending_path_.path, pending_ecn_, pending_buf_.data(), pending_len_,
                             pending_gso_);
  if (r == Endpoint::SendResult::WouldBlock) return false;
  pending_len_ = 0;
  pending_buf_ = {};
  return true;
}

void Connection::on_writable() {
  if (!ep_ || state_ == State::Finished) return;
  if (!flush_pending_tx()) {
    ep_->wait_writable(shared_from_this());
    return;
  }
  write_blocked_ = false;
  write();
}

void Connection::arm_timer() {
  if (!conn_ || state_ >= State::Closing || !expiries_) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  if (expiry == expiry_.when()) return;
  const ngtcp2_tstamp now = clock_.now();
  if (expiry <= now + kNearExpiry && clock_.runs_by_itself()) {
    // Due within microseconds (mostly the pacer's next packet): a kernel timer would cost more
    // than the wait. Check again behind the work that is ready in the loop now.
    expiries_->cancel(expiry_);
    if (!expiry_posted_) {
      expiry_posted_ = true;
      asio::post(io_, [self = shared_from_this()] {
        self->expiry_posted_ = false;
        self->on_expiry();
      });
    }
    return;
  }
  if (expiry == UINT64_MAX) {
    expiries_->cancel(expiry_);
  } else if (expiry - now >= kLaxExpiry) {
    // Already queued within the grain after it: stays, no heap work.
    if (expiry_.when() >= expiry && expiry_.when() - expiry < ExpiryQueue::kLaxGrain) return;
    expiries_->schedule_lax(expiry_, expiry);
  } else {
    // Moving an entry later is cheap in the queue (the kernel timer is reprogrammed only when the
    // earliest expiry of all connections moves earlier), so the entry follows the expiry exactly
    // and does not wake the loop for nothing.
    expiries_->schedule(expiry_, expiry);
  }
}

void Connection::on_expiry_entry(void* ctx) {
  // A connection being destroyed has left the queue first, so ctx is alive; the lock keeps it so
  // while it runs.
  if (auto self = static_cast<Connection*>(ctx)->weak_from_this().lock()) self->on_timer();
}

void Connection::leave_expiries() {
  if (!expiries_) return;
  expiries_->cancel(expiry_);
  expiries_->cancel(deadline_);
  expiries_ = nullptr;
}

void Connection::arm_deadline(Deadline what, std::chrono::milliseconds after) {
  if (!expiries_) return;
  deadline_for_ = what;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(after).count();
  expiries_->schedule(deadline_, clock_.now() + static_cast<Clock::Time>(ns));
}

void Connection::cancel_deadline() {
  if (expiries_) expiries_->cancel(deadline_);
}

void Connection::on_deadline_entry(void* ctx) {
  // As on_expiry_entry: a connection leaves the queue before it goes.
  auto self = static_cast<Connection*>(ctx)->weak_from_this().lock();
  if (!self) return;
  if (self->deadline_for_ == Deadline::SessionSetup) {
    self->on_setup_timeout();
  } else {
    self->close(kH3NoError, "closed by the application");
  }
}

void Connection::on_timer() {
  if (state_ == State::Finished) return;
  if (state_ >= State::Closing) {
    finish_now();
    return;
  }
  on_expiry();
}

void Connection::on_expiry() {
  if (state_ >= State::Closing) return;
  const ngtcp2_tstamp now = clock_.now();
  if (ngtcp2_conn_get_expiry(conn_) > now) {
    // Armed for an expiry that has since moved later (see arm_timer).
    arm_timer();
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    enter_closed(State::Draining, {CloseKind::Other, "idle timeout"});
    finish_now();
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    enter_closed(State::Draining, {CloseKind::HandshakeTimeout, "handshake timed out"});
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
  if (state_ >= State::Closing || !h3_->session_pending()) return;
  if (state_ == State::Handshaking) {
    ngtcp2_ccerr_set_liberr(&last_error_, NGTCP2_ERR_HANDSHAKE_TIMEOUT, nullptr, 0);
    send_close_packet();
    enter_closed(State::Closing, {CloseKind::HandshakeTimeout, "handshake timed out"});
    schedule_finish();
    return;
  }
  close(kH3RequestRejected,
        CloseReason{CloseKind::SessionTimeout, "no WebTransport session request in time"});
}

Error Connection::closed_error(const char* what) const {
  Error e = make_error(fmt::format("{}: {}", what, close_reason_));
  e.clean_close = peer_closed_cleanly_;
  return e;
}

void Connection::fail_connection(int liberr) {
  if (state_ >= State::Closing) return;
  ngtcp2_ccerr_set_liberr(&last_error_, liberr, nullptr, 0);
  send_close_packet();
  enter_closed(State::Closing,
               {CloseKind::Other, fmt::format("QUIC error: {}", ngtcp2_strerror(liberr))});
  schedule_finish();
}

void Connection::send_close_packet() {
  if (!conn_ || !ep_) return;
  if (ngtcp2_conn_in_closing_period(conn_) || ngtcp2_conn_in_draining_period(conn_)) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  std::uint8_t* txbuf = ep_->tx_buffer();
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, txbuf, max_udp,
                                                      &last_error_, clock_.now());
  if (n > 0) {
    (void)ep_->send_packets(ps.path, pi.ecn, txbuf, static_cast<std::size_t>(n),
                            static_cast<std::size_t>(n));
  }
}

void Connection::enter_closed(State s, const CloseReason& reason) {
  if (state_ >= State::Closing) return;
  state_ = s;
  if (close_reason_.empty() || !close_reason_from_session_) close_reason_ = reason.text;
  h3_->on_connection_closing(reason);
  cancel_deadline();
  MCE_LOG_DEBUG(log::Category::BaseWebtransport,
                "[BASE WEBTRANSPORT] [{}] QUIC connection {} from {} closing: {}", numeric_id_,
                remote_address_, reason.text);
  wake_all();
}

void Connection::schedule_finish() {
  if (finish_scheduled_) return;
  finish_scheduled_ = true;
  ngtcp2_duration pto = conn_ ? ngtcp2_conn_get_pto(conn_) : 0;
  if (!expiries_) return;  // the endpoint is gone: nothing left to wait for
  // on_timer finishes a closing connection.
  expiries_->schedule(expiry_, clock_.now() + 3 * pto);
}

void Connection::finish_now() {
  if (state_ == State::Finished) return;
  auto self = shared_from_this();
  state_ = State::Finished;
  leave_expiries();
  cancel_deadline();
  wake_all();
  if (ep_) {
    for (const auto& cid : cids_) ep_->dissociate_cid(cid);
    cids_.clear();
    Endpoint* ep = ep_;
    ep_ = nullptr;
    ep->connection_finished(this);
  }
}

void Connection::detach() {
  if (state_ < State::Closing) close(kH3NoError, "endpoint shut down");
  cids_.clear();
  ep_ = nullptr;
  state_ = State::Finished;
  leave_expiries();
  cancel_deadline();
  wake_all();
}

void Connection::wake_all() {
  for (auto& [id, s] : streams_) {
    s->read_ev.notify();
    s->write_ev.notify();
  }
  h3_->wake_all();
  streams_ev_.notify();
  conn_write_ev_.notify();
}

// ---------------------------------------------------------------------------------------------
// The handshake and the session, as they concern the connection

int Connection::cb_handshake_completed(ngtcp2_conn*, void* user) {
  return static_cast<Connection*>(user)->on_handshake_completed();
}

int Connection::on_handshake_completed() {
  state_ = State::Open;
  handshake_done_ = true;
  if (ep_) ep_->handshake_completed(this);
  peer_identity_ = session_peer_identity(session_);
  tls_resumed_ = gnutls_session_is_resumed(session_) != 0;
  return fail_from_upper(h3_->on_handshake_completed());
}

int Connection::fail_from_upper(const AppError& err) {
  if (!err) return 0;
  pending_app_error_ = err.code;
  pending_app_reason_ = err.reason;
  return NGTCP2_ERR_CALLBACK_FAILURE;
}

void Connection::session_established() {
  if (role_ == Role::Server) {
    metrics::edge().handshakes_completed.inc();
    if (tls_resumed_) metrics::edge().sessions_resumed.inc();
  }
  cancel_deadline();
}

void Connection::session_ended(const std::string& reason) {
  close_reason_ = reason;
  close_reason_from_session_ = true;
  asio::post(io_, [self = shared_from_this(), reason] { self->close(kH3NoError, reason); });
}

}  // namespace mce::webtransport
