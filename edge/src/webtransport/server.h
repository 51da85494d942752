#pragma once
// The WebTransport server endpoint: a dual-stack UDP socket ([::] with IPv4 accepted too) that
// takes in QUIC connections from ends presenting client certificates and yields them as
// transport::IncomingSession objects.
//
// Ownership and lifetime: Server is owned by its creator and must be destroyed on the network
// event loop. Incoming sessions, sessions and stream halves it handed out may outlive it; once it
// is gone their operations fail (the connections are closed when the server is destroyed).
// All methods run on the network event loop.

#include <array>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.h"
#include "transport/transport.h"
#include "webtransport/admission.h"
#include "webtransport/cid_key.h"
#include "webtransport/connection.h"
#include "webtransport/tls_context.h"
#include "webtransport/udp_endpoint.h"

namespace mce::webtransport {

struct ServerConfig {
  std::uint16_t port = 4433;
  std::shared_ptr<TlsContext> tls;
  QuicSettings quic;
  AdmissionLimits limits;
  // Keys the stateless reset tokens. Derived from the edge's private key, so that a restarted
  // edge resets the connections of the process before it (its ends learn at their next packet
  // that the edge forgot them). Absent: random for this process.
  std::optional<std::array<std::uint8_t, 32>> static_secret;
  // The time the server and its connections run on; null: the steady clock.
  const Clock* clock = nullptr;
};

// The server configuration from PEM texts: every certificate of cert_pem in order (the chain),
// the private key (load_private_key), and every certificate of ca_pem that parses as a trust
// anchor for client certificates (unparsable ones are skipped; none left is an error). Each error
// says which input was unusable.
Result<ServerConfig> make_server_config_from_pem(std::string_view cert_pem,
                                                 std::string_view key_pem, std::string_view ca_pem,
                                                 std::uint16_t port);

class Server final : private UdpEndpoint {
 public:
  // Binds the dual-stack UDP socket at config.port (0 picks a free port).
  static Result<std::unique_ptr<Server>> create(asio::io_context& io, ServerConfig config);
  ~Server() override;

  // The next connection taken in (its handshake may still be running). Fails only when the
  // server is shut down.
  asio::awaitable<Result<std::unique_ptr<transport::IncomingSession>>> accept();

  std::uint16_t port() const { return local_port(); }
  // Counters of the admission decisions (refusals at the limits, Retry packets sent).
  const Admission& admission() const { return admission_; }

  // Stops taking in new connections and closes every connection now, sending each peer
  // CONNECTION_CLOSE with this HTTP/3 error code and reason, so ends learn of a stop at once
  // instead of after their idle time-out. accept() then fails.
  void shut_down(std::uint64_t app_error, const std::string& reason);

 private:
  Server(asio::io_context& io, asio::ip::udp::socket socket, ServerConfig config);

  void on_datagram(const ngtcp2_path& path, const ngtcp2_pkt_info& pi, const std::uint8_t* data,
                   std::size_t len) override;
  void associate_cid(const ngtcp2_cid& cid, Connection* conn) override;
  void dissociate_cid(const ngtcp2_cid& cid) override;
  void connection_finished(Connection* conn) override;
  void handshake_completed(Connection* conn) override;
  void send_version_negotiation(const ngtcp2_path& path, const ngtcp2_version_cid& vc);
  void send_close(const ngtcp2_path& path, const ngtcp2_pkt_hd& hd, std::uint64_t code,
                  std::string_view reason);
  void send_retry(const ngtcp2_path& path, const ngtcp2_pkt_hd& hd);
  void send_stateless_reset(const ngtcp2_path& path, const ngtcp2_version_cid& vc,
                            std::size_t received_len);

  ServerConfig config_;
  Admission admission_;
  std::uint8_t static_secret_[32];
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
  std::deque<std::shared_ptr<Connection>> incoming_;
  Event incoming_ev_;
  bool shut_down_ = false;
  // Stateless resets are answers to packets anyone can send: bounded per second so the endpoint
  // cannot be used to reflect traffic.
  std::chrono::steady_clock::time_point reset_window_{};
  std::uint32_t resets_in_window_ = 0;
  std::shared_ptr<bool> accept_alive_ = std::make_shared<bool>(true);
};

}  // namespace mce::webtransport
