#pragma once
// The server's dispatcher: what the datagrams of one socket mean. It keeps the connections and
// the table from connection ID to connection, hands each datagram to its connection, and answers
// those no connection owns: version negotiation, stateless resets, and for Initials the admission
// decision (take in, Retry, or refuse). New connections wait in its incoming queue until the
// server's accept() takes them.
//
// It writes through the socket it was given and knows nothing of how datagrams are read or sent;
// the socket knows nothing of connections beyond waking a writer. A dispatcher and its socket
// belong to one event loop.
//
// Ownership and lifetime: owned by the Server, next to its socket, which must stop handing it
// datagrams before it is destroyed. Its destruction closes and detaches every connection.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "webtransport/admission.h"
#include "webtransport/cid_key.h"
#include "webtransport/clock.h"
#include "webtransport/connection.h"
#include "webtransport/connection_id_generator.h"
#include "webtransport/dispatcher_group.h"
#include "webtransport/expiry_queue.h"
#include "webtransport/tls_context.h"
#include "webtransport/udp_socket.h"

namespace mce::webtransport {

struct DispatcherConfig {
  std::shared_ptr<TlsContext> tls;
  QuicSettings quic;
  AdmissionLimits limits;
  // Makes the IDs of the connections (absent: random ones).
  std::shared_ptr<ConnectionIdGenerator> connection_ids;
  // The time the dispatcher and its connections run on; null: the steady clock.
  const Clock* clock = nullptr;
};

class Dispatcher final : public Endpoint, public DatagramHandler {
 public:
  // `static_secret` keys the stateless reset and Retry tokens; the dispatcher keeps its own copy.
  // `group` is what the dispatchers of all loops on the port share (null: a group of this one);
  // this one serves loop `loop` of it.
  Dispatcher(asio::io_context& io, UdpSocket& socket, DispatcherConfig config,
             const std::uint8_t (&static_secret)[32],
             std::shared_ptr<DispatcherGroup> group = nullptr, std::size_t loop = 0);
  ~Dispatcher() override;
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // The next connection taken in (its handshake may still be running). Fails once the dispatcher
  // is shut down or destroyed.
  asio::awaitable<Result<std::shared_ptr<Connection>>> accept();
  const Admission& admission() const { return admission_; }
  std::size_t loop_index() const { return loop_; }
  // False once the dispatcher is destroyed; for work posted to its loop from elsewhere.
  std::shared_ptr<bool> alive() const { return accept_alive_; }
  // A datagram another loop read but this loop's connection owns (or would own, by its ID); run
  // on this loop. Taken as if read here, and never handed on again.
  void on_handed_datagram(HandedDatagram& d);
  // Takes in no more connections and closes every one now with this HTTP/3 error code and
  // reason; accept() then fails.
  void shut_down(std::uint64_t app_error, const std::string& reason);

  // --- DatagramHandler: the socket's side ---
  void begin_turn() override { handshakes_in_turn_ = 0; }
  // Handshakes that may start in one turn of the receive loop. Once that many have started, the
  // socket reads no more this turn.
  bool more_this_turn() const override { return handshakes_in_turn_ < handshakes_per_turn_; }
  void on_datagram(const ngtcp2_path& path, const ngtcp2_pkt_info& pi, const std::uint8_t* data,
                   std::size_t len) override {
    receive(path, pi, data, len, false);
  }
  void end_turn() override;

  // --- Endpoint: the connections' side ---
  SendResult send_packets(const ngtcp2_path& path, std::uint8_t ecn, const std::uint8_t* data,
                          std::size_t len, std::size_t gso_size) override {
    return socket_.send_packets(path, ecn, data, len, gso_size);
  }
  void wait_writable(std::shared_ptr<Connection> conn) override {
    socket_.wait_writable(std::move(conn));
  }
  std::uint8_t* tx_buffer() override { return socket_.tx_buffer(); }
  ExpiryQueue& expiries() override { return expiries_; }
  void associate_cid(const ngtcp2_cid& cid, Connection* conn) override;
  void dissociate_cid(const ngtcp2_cid& cid) override;
  void connection_finished(Connection* conn) override;
  void handshake_completed(Connection* conn) override;

 private:
  void receive(const ngtcp2_path& path, const ngtcp2_pkt_info& pi, const std::uint8_t* data,
               std::size_t len, bool handed);
  // Connections that received packets in this turn; written once at its end.
  void mark_dirty(const std::shared_ptr<Connection>& conn);
  // Takes one handshake of this turn's budget; false when it is spent (a batch of datagrams read
  // at once can hold more Initials than the budget has left).
  bool take_handshake() {
    if (handshakes_in_turn_ >= handshakes_per_turn_) return false;
    ++handshakes_in_turn_;
    return true;
  }
  void send_version_negotiation(const ngtcp2_path& path, const ngtcp2_version_cid& vc);
  void send_close(const ngtcp2_path& path, const ngtcp2_pkt_hd& hd, std::uint64_t code,
                  std::string_view reason);
  void send_retry(const ngtcp2_path& path, const ngtcp2_pkt_hd& hd);
  void send_stateless_reset(const ngtcp2_path& path, const ngtcp2_version_cid& vc,
                            std::size_t received_len);

  asio::io_context& io_;
  UdpSocket& socket_;
  DispatcherConfig config_;
  std::shared_ptr<ConnectionIdGenerator> ids_;
  std::shared_ptr<DispatcherGroup> group_;
  std::size_t loop_;
  Admission& admission_;
  std::uint8_t static_secret_[32];
  ExpiryQueue expiries_;
  // Every connection ID in use, to its connection. Weak: a connection lets go of its IDs before
  // it finishes, and one that did not would be skipped here rather than reached after its end.
  std::unordered_map<CidKey, std::weak_ptr<Connection>, CidHash> by_cid_;
  std::unordered_map<Connection*, std::shared_ptr<Connection>> conns_;
  // Those of conns_ whose handshake has not completed: half open.
  std::size_t handshaking_ = 0;
  // The connection the previous datagram's ID led to. Datagrams read together mostly belong to
  // one connection, and this skips the hashing; any change to the IDs or the connections forgets
  // it.
  ngtcp2_cid last_cid_{};
  std::weak_ptr<Connection> last_conn_;
  std::vector<std::shared_ptr<Connection>> dirty_;
  std::size_t handshakes_per_turn_;
  std::size_t handshakes_in_turn_ = 0;
  std::deque<std::shared_ptr<Connection>> incoming_;
  Event incoming_ev_;
  bool shut_down_ = false;
  std::shared_ptr<bool> accept_alive_ = std::make_shared<bool>(true);
};

}  // namespace mce::webtransport
