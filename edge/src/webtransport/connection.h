#pragma once
// One QUIC connection carrying one WebTransport session, in either role: the QUIC driver. It owns
// the ngtcp2 connection, its callbacks, packets and timers, and every stream's byte queues, flow
// control and life. What runs over the streams sits in the HTTP/3 layer it owns (which owns the
// WebTransport session); the two talk only through StreamIo and StreamEvents (stream_io.h).
// Internal to the library: the server endpoint and the client own connections; the transport
// objects handed to callers (sessions, stream halves) hold a shared_ptr to the connection and
// reach their stream by id.
//
// Everything here runs on the network event loop. The connection is driven from outside by
// on_datagram (bytes from the socket), on_timer and on_writable, and writes through its
// Endpoint. Waiting callers are coroutines parked on Event objects that the connection notifies.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "transport/transport.h"
#include "webtransport/byte_queue.h"
#include "webtransport/clock.h"
#include "webtransport/close_reason.h"
#include "webtransport/event.h"
#include "webtransport/connection_id_generator.h"
#include "webtransport/expiry_queue.h"
#include "webtransport/h3_codec.h"
#include "webtransport/pem.h"
#include "webtransport/qlog_writer.h"
#include "webtransport/stream_io.h"
#include "webtransport/tls_context.h"

namespace mce::webtransport {

class Connection;
class Http3Layer;

// What a connection needs from the socket side.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  enum class SendResult { Ok, WouldBlock, Failed };
  // Sends `len` bytes as datagrams of gso_size bytes each (the last may be shorter).
  virtual SendResult send_packets(const ngtcp2_path& path, std::uint8_t ecn,
                                  const std::uint8_t* data, std::size_t len,
                                  std::size_t gso_size) = 0;
  // Calls conn->on_writable() once the socket can take more.
  virtual void wait_writable(std::shared_ptr<Connection> conn) = 0;
  virtual void associate_cid(const ngtcp2_cid& cid, Connection* conn) = 0;
  virtual void dissociate_cid(const ngtcp2_cid& cid) = 0;
  // The connection is finished; the endpoint drops it.
  virtual void connection_finished(Connection* conn) = 0;
  // The connection's QUIC/TLS handshake has completed.
  virtual void handshake_completed(Connection*) {}
  // Scratch space for building outgoing packets, kTxBufferSize bytes, shared by the endpoint's
  // connections (they write one at a time on the one event loop).
  static constexpr std::size_t kTxBufferSize = 65000;
  virtual std::uint8_t* tx_buffer() = 0;
  // The one timer behind the expiries of all of this endpoint's connections. A connection takes
  // its entry out before it lets go of the endpoint.
  virtual ExpiryQueue& expiries() = 0;
};

struct QuicSettings {
  std::uint64_t max_bidi_streams = 1024;
  std::uint64_t max_uni_streams = 512;
  std::uint64_t stream_window = 2 * 1024 * 1024;
  std::uint64_t connection_window = 16 * 1024 * 1024;
  // The windows a connection starts with. They grow up to the two above as the reader keeps up
  // (ngtcp2's window auto-tuning), so an idle end cannot make us buffer megabytes it never earned.
  std::uint64_t initial_stream_window = 256 * 1024;
  std::uint64_t initial_connection_window = 1024 * 1024;
  // Bytes a stream may hold not yet sent before its writer waits. Sent bytes stay until they are
  // acknowledged; those count against the connection's bound, so one stream holds at most the
  // peer's window plus this. Counting only unsent bytes per stream keeps acknowledgement delay
  // from throttling a fast stream.
  std::uint64_t stream_send_buffer = 1024 * 1024;
  // Bytes the whole connection may hold unacknowledged (sent or not) before writers wait.
  std::uint64_t connection_send_window = 16 * 1024 * 1024;
  std::chrono::milliseconds keep_alive{10'000};
  std::chrono::milliseconds idle_timeout{120'000};
  // A peer that has not set up its session within this time is closed.
  std::chrono::milliseconds session_setup_timeout{30'000};
  // Bytes of HTTP/3 frames (HEADERS) the connection buffers at most, summed over its request
  // streams, while they are incomplete. A session needs one small CONNECT request; without this
  // bound a peer could open a thousand request streams and leave a 64 KiB HEADERS frame unfinished
  // on each. Beyond it the connection is closed with H3_EXCESSIVE_LOAD.
  std::size_t max_request_header_bytes = 64 * 1024;
  // A connection whose QUIC/TLS handshake has not completed within this time is dropped. The
  // server sets it from its admission limits (AdmissionLimits::handshake_timeout).
  std::chrono::milliseconds handshake_timeout{30'000};
  // Present: every server connection writes a qlog trace there.
  std::shared_ptr<QlogDirectory> qlog;
};

class Connection final : public StreamIo, public std::enable_shared_from_this<Connection> {
 public:
  enum class Role { Server, Client };

  // Server: created for an Initial packet that ngtcp2_accept took in. `retried_from` is the
  // destination id the end first used when this Initial answers our Retry (its token verified),
  // else null. The connection's own IDs, the first and every later one, come from `ids`.
  static Result<std::shared_ptr<Connection>> create_server(
      asio::io_context& io, Endpoint* ep, std::shared_ptr<ConnectionIdGenerator> ids,
      std::shared_ptr<TlsContext> tls, const QuicSettings& settings, const ngtcp2_path& path,
      const ngtcp2_pkt_hd& hd, const ngtcp2_cid* retried_from, const std::uint8_t* static_secret,
      std::size_t secret_len);

  // Client: authority/path go into the CONNECT request.
  static Result<std::shared_ptr<Connection>> create_client(
      asio::io_context& io, Endpoint* ep, std::shared_ptr<ConnectionIdGenerator> ids,
      std::shared_ptr<TlsContext> tls, const QuicSettings& settings, const ngtcp2_path& path,
      std::string authority, std::string request_path, std::span<const std::uint8_t> resume = {});

  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // --- driven by the endpoint ---
  // Returns false when the connection is finished (the endpoint then drops it).
  void on_datagram(const ngtcp2_path& path, const ngtcp2_pkt_info& pi, const std::uint8_t* data,
                   std::size_t len);
  void write();
  void on_writable();
  // The endpoint goes away: close without waiting.
  void detach();

  // --- used by the transport objects ---
  std::uint64_t connection_id() const { return numeric_id_; }
  const std::string& remote_address() const override { return remote_address_; }
  const transport::PeerIdentity& peer_identity() const { return peer_identity_; }

  // Completes once the session is established (or fails).
  asio::awaitable<Result<void>> wait_session();
  asio::awaitable<Result<transport::BidiStream>> open_bi();
  asio::awaitable<Result<transport::BidiStream>> accept_bi();
  asio::awaitable<Result<std::size_t>> read_some(std::int64_t id, std::span<std::uint8_t> buf);
  asio::awaitable<Result<void>> write_all(std::int64_t id, std::span<const std::uint8_t> data);
  asio::awaitable<Result<transport::Chunk>> read_chunk(std::int64_t id);
  asio::awaitable<Result<void>> write_chunk(std::int64_t id, transport::Chunk chunk);
  asio::awaitable<Result<void>> flush(std::int64_t id);
  asio::awaitable<Result<void>> finish(std::int64_t id);
  // STOP_SENDING / RESET_STREAM with a WebTransport application error code, on behalf of a
  // stream half; each wakes the half's pending read or write, which then fails.
  void stop_recv(std::int64_t id, std::uint32_t code);
  void reset_send(std::int64_t id, std::uint32_t code);
  void release_recv(std::int64_t id);
  void release_send(std::int64_t id);
  // Holders of sessions, incoming sessions and stream halves; the last release closes the
  // connection.
  void add_holder() { ++holders_; }
  void release_holder();
  // Closes the connection now with an HTTP/3 application error code.
  void close(std::uint64_t app_error, const std::string& reason) {
    close(app_error, CloseReason{CloseKind::Other, reason});
  }
  void close(std::uint64_t app_error, const CloseReason& reason);

  bool is_closed() const override { return state_ >= State::Closing; }
  // Its QUIC/TLS handshake has completed (whatever became of the connection since).
  bool handshake_done() const { return handshake_done_; }
  // Client: the data that resumes this TLS session in a later connection (empty until the
  // server's ticket has arrived), and whether this one was resumed.
  std::vector<std::uint8_t> tls_resumption_data() const {
    return session_ ? TlsContext::resumption_data(session_) : std::vector<std::uint8_t>{};
  }
  bool tls_resumed() const { return tls_resumed_; }
  // True when every byte and FIN queued on WebTransport streams has been acknowledged.
  bool send_idle() const;
  asio::io_context& io() { return io_; }

 private:
  enum class State { Handshaking, Open, Closing, Draining, Finished };
  enum class Deadline : std::uint8_t { SessionSetup, Drain };

  // What a stream carries, as far as the driver needs to know.
  enum class Use : std::uint8_t {
    Upper,         // passed up to the HTTP/3 layer as it arrives
    LocalControl,  // one of our HTTP/3 control or QPACK streams
    Session,       // a WebTransport stream whose prefix is still passed up
    SessionBytes,  // a WebTransport stream: its bytes wait in rx for the stream's reader
  };

  struct Stream {
    explicit Stream(std::int64_t i, const asio::any_io_executor& ex)
        : id(i), read_ev(ex), write_ev(ex) {}
    std::int64_t id;
    Use use = Use::Upper;
    // receive side
    ByteQueue rx;
    bool rx_fin = false;
    bool rx_reset = false;
    bool rx_stopped = false;  // we sent STOP_SENDING for the holder of the receive half
    std::uint64_t rx_error = 0;
    // send side
    ByteQueue tx;
    std::uint64_t tx_acked = 0;  // absolute offset of tx's first byte
    std::uint64_t tx_sent = 0;   // absolute offset handed to QUIC
    bool fin_queued = false;
    bool fin_sent = false;
    bool tx_blocked = false;  // stream flow control
    bool tx_stopped = false;  // peer sent STOP_SENDING or we reset
    bool tx_reset = false;    // the holder of the send half reset it
    std::uint64_t tx_stop_code = 0;
    bool in_send_list = false;
    // life
    bool quic_closed = false;
    bool recv_held = false;
    bool send_held = false;
    bool queued_for_accept = false;
    bool handed_out = false;     // handles were made for it
    bool recv_released = false;  // its reader went away: data is dropped and credited
    bool flush_waiting = false;
    bool writer_waiting = false;
    Event read_ev;
    Event write_ev;
    bool is_session() const { return use == Use::Session || use == Use::SessionBytes; }
    std::uint64_t tx_end() const { return tx_acked + tx.size(); }
    std::uint64_t tx_unsent() const { return tx_end() - tx_sent; }
    bool has_unsent() const { return tx_sent < tx_end() || (fin_queued && !fin_sent); }
  };

  Connection(asio::io_context& io, Endpoint* ep, Role role, std::shared_ptr<TlsContext> tls,
             const QuicSettings& settings, std::string authority = {},
             std::string request_path = {});

  static ngtcp2_callbacks make_callbacks(Role role);
  void fill_transport_params(ngtcp2_transport_params& params) const;
  void fill_settings(ngtcp2_settings& settings) const;
  void set_path(const ngtcp2_path& path);

  // ngtcp2 callbacks
  static int cb_handshake_completed(ngtcp2_conn*, void*);
  static int cb_recv_crypto_data(ngtcp2_conn*, ngtcp2_encryption_level, std::uint64_t offset,
                                 const std::uint8_t* data, std::size_t len, void*);
  // Server: once the handshake is done (the end's identity taken, the session ticket written),
  // QUIC needs only the traffic keys ngtcp2 holds; the GnuTLS session (several kilobytes per
  // connection) is let go.
  void release_tls_session();
  static void cb_qlog_write(void* user, std::uint32_t flags, const void* data, std::size_t len);
  // Starts this connection's trace and has ngtcp2 write to it.
  void open_qlog(ngtcp2_settings& s, const ngtcp2_cid& original_dcid);
  static int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t, std::int64_t, std::uint64_t,
                                 const std::uint8_t*, std::size_t, void*, void*);
  static int cb_acked_stream_data_offset(ngtcp2_conn*, std::int64_t, std::uint64_t, std::uint64_t,
                                         void*, void*);
  static int cb_stream_open(ngtcp2_conn*, std::int64_t, void*);
  static int cb_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t, std::uint64_t, void*,
                             void*);
  static int cb_stream_reset(ngtcp2_conn*, std::int64_t, std::uint64_t, std::uint64_t, void*,
                             void*);
  static int cb_stream_stop_sending(ngtcp2_conn*, std::int64_t, std::uint64_t, void*, void*);
  static int cb_extend_max_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void*, void*);
  static int cb_extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void*);
  static int cb_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid*, std::uint8_t*, std::size_t, void*);
  static int cb_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid*, void*);
  static void cb_rand(std::uint8_t*, std::size_t, const ngtcp2_rand_ctx*);
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);

  int on_handshake_completed();
  int on_stream_data(std::int64_t id, bool fin, std::span<const std::uint8_t> data);
  // An error from the layer above ends the connection with its code.
  int fail_from_upper(const AppError& err);
  void on_session_bytes(Stream& s, bool fin, std::span<const std::uint8_t> data);
  void reset_stream(Stream& s, std::uint64_t code);
  void stop_reading(Stream& s, std::uint64_t code);
  void queue_send(Stream& s, std::span<const std::uint8_t> data);
  void mark_sendable(Stream& s);
  void maybe_erase(std::int64_t id);
  Stream* find(std::int64_t id);
  Stream& get_or_create(std::int64_t id);
  bool is_local(std::int64_t id) const;
  static bool is_bidi(std::int64_t id) { return (id & 0x2) == 0; }

  // StreamIo, for the HTTP/3 layer and the session
  bool is_server() const override { return role_ == Role::Server; }
  int open_uni(std::int64_t* id) override;
  int open_bidi(std::int64_t* id) override;
  asio::awaitable<void> wait_bidi_credit() override;
  void mark_local_control(std::int64_t id) override;
  void mark_session_stream(std::int64_t id) override;
  void carry_bytes(std::int64_t id, std::span<const std::uint8_t> first, bool fin) override;
  void send(std::int64_t id, std::span<const std::uint8_t> data) override;
  void credit(std::int64_t id, std::size_t n) override;
  void reset_stream(std::int64_t id, std::uint64_t code) override;
  void stop_reading(std::int64_t id, std::uint64_t code) override;
  void reset_session_streams(std::uint64_t code) override;
  void hold_for_accept(std::int64_t id, bool held) override;
  std::optional<transport::BidiStream> hand_out(std::int64_t id) override;
  void schedule_write() override;
  void session_established() override;
  void session_ended(const std::string& reason) override;
  void note_clean_close() override { peer_closed_cleanly_ = true; }
  Error closed_error(const char* what) const override;
  const std::string& close_reason() const override { return close_reason_; }

  // I/O
  ngtcp2_ssize write_one_packet(ngtcp2_path* path, ngtcp2_pkt_info* pi, std::uint8_t* dest,
                                std::size_t destlen, ngtcp2_tstamp ts);
  bool flush_pending_tx();
  void arm_timer();
  static void on_expiry_entry(void* self);
  void on_timer();
  // Takes the expiries out of the endpoint's queue for good (the endpoint is let go).
  void leave_expiries();
  void arm_deadline(Deadline what, std::chrono::milliseconds after);
  void cancel_deadline();
  static void on_deadline_entry(void* self);
  void on_expiry();
  void on_setup_timeout();
  void fail_connection(int liberr);
  void send_close_packet();
  void enter_closed(State s, const CloseReason& reason);
  void schedule_finish();
  void finish_now();
  void wake_all();
  std::uint64_t total_unacked() const { return conn_unacked_; }

  asio::io_context& io_;
  Endpoint* ep_;
  Role role_;
  std::shared_ptr<TlsContext> tls_;
  QuicSettings settings_;
  std::unique_ptr<QlogFile> qlog_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_path_storage path_{};
  ngtcp2_ccerr last_error_{};
  State state_ = State::Handshaking;
  std::uint64_t numeric_id_;
  std::string remote_address_;
  // Taken when the handshake completes, before the TLS session is let go.
  transport::PeerIdentity peer_identity_;
  std::string close_reason_;
  // The session ended first: its reason stays the connection's.
  bool close_reason_from_session_ = false;
  const std::uint8_t* static_secret_ = nullptr;
  std::size_t static_secret_len_ = 0;
  // Shared with the endpoint that owns the ID table: an ID may be asked for after the endpoint
  // let go of the connection.
  std::shared_ptr<ConnectionIdGenerator> ids_;

  // The QUIC expiry (and, once closing, the end of the closing period) in the endpoint's queue;
  // expiries_ is null once the connection has let go of its endpoint.
  ExpiryQueue* expiries_ = nullptr;
  ExpiryQueue::Entry expiry_;
  // The endpoint's clock: the one its expiry queue runs on.
  const Clock& clock_;
  // The session set-up deadline, or once the application has let go, the most the connection
  // waits for its queued data to be sent. In the endpoint's queue like the QUIC expiry.
  ExpiryQueue::Entry deadline_;
  Deadline deadline_for_ = Deadline::SessionSetup;
  // A batch the socket could not take yet (copied out of the shared buffer).
  std::vector<std::uint8_t> pending_buf_;
  std::size_t pending_len_ = 0;
  std::size_t pending_gso_ = 0;
  std::uint8_t pending_ecn_ = 0;
  ngtcp2_path_storage pending_path_{};
  bool write_blocked_ = false;
  bool in_write_ = false;

  std::unordered_map<std::int64_t, std::unique_ptr<Stream>> streams_;
  std::list<std::int64_t> send_list_;
  std::uint64_t conn_unacked_ = 0;

  Event streams_ev_;     // stream credit for open_bi
  Event conn_write_ev_;  // connection-level send buffer
  std::size_t holders_ = 0;
  bool finish_scheduled_ = false;
  bool write_scheduled_ = false;
  bool conn_write_waiting_ = false;
  // The peer ended the session or the connection without an error code.
  bool peer_closed_cleanly_ = false;
  bool tls_resumed_ = false;
  bool handshake_done_ = false;
  bool drain_then_close_ = false;
  std::uint64_t pending_app_error_ = 0;
  std::string pending_app_reason_;
  bool expiry_posted_ = false;
  std::vector<ngtcp2_cid> cids_;

  // Why writing to a stream whose sending was stopped fails: reset by its holder, or stopped by
  // the peer.
  Error send_stopped_error(const Stream& s) const;
  void drop_tx(Stream& s);
  void check_drained();
  void account_sent(Stream& s, ngtcp2_ssize ndatalen, bool fin_flag);

  // Declared last, so that it goes first, while the streams it names by id are still here.
  std::unique_ptr<Http3Layer> h3_;
};

// The transport session over an established connection.
std::shared_ptr<transport::Session> make_session(std::shared_ptr<Connection> conn);

}  // namespace mce::webtransport
