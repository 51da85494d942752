#pragma once
// The client role: one QUIC connection to a WebTransport server with a client certificate, one
// session requested with an extended CONNECT. Used by the reference end client and by tests.
//
// Ownership and lifetime: Client owns the UDP socket; the session and stream halves obtained from
// it must be released before the Client is destroyed (their operations fail afterwards).
// Everything runs on the network event loop.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "transport/transport.h"
#include "webtransport/connection.h"
#include "webtransport/expiry_queue.h"
#include "webtransport/tls_context.h"
#include "webtransport/udp_socket.h"

namespace mce::webtransport {

struct ClientConfig {
  std::string host;  // name or address to connect to
  std::uint16_t port = 4433;
  std::string path = "/";
  // The local address to send from (empty: any, chosen by the kernel). Many clients in one process
  // spread over several loopback addresses to have more than one address's worth of ports.
  std::string local_host;
  std::shared_ptr<TlsContext> tls;
  QuicSettings quic;
  // A ticket kept from an earlier connection (Client::resumption_data): offered to the server,
  // which resumes the session or falls back to the full handshake.
  std::vector<std::uint8_t> resume;
};

// TLS for the client from PEM texts: our certificate chain and key (both may be empty: then no
// certificate is presented), the CA certificates the server must chain to, and the name checked
// against the server's certificate (empty: chain checked, name not).
Result<std::shared_ptr<TlsContext>> make_client_tls_from_pem(std::string_view cert_pem,
                                                             std::string_view key_pem,
                                                             std::string_view ca_pem,
                                                             std::string server_name);

// The client is its one connection's endpoint and its socket's handler: it has no connection IDs
// to look up.
class Client final : private Endpoint, private DatagramHandler {
 public:
  // Connects, completes the handshake and the session request.
  static asio::awaitable<Result<std::unique_ptr<Client>>> connect(asio::io_context& io,
                                                                  ClientConfig config);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::shared_ptr<transport::Session> session() const { return session_; }

  // What resumes this session in a later connection; empty until the server's ticket arrived.
  std::vector<std::uint8_t> resumption_data() const { return conn_->tls_resumption_data(); }
  // Whether this connection resumed an earlier session.
  bool resumed() const { return conn_->tls_resumed(); }

  // Waits (up to `linger`) until what was written has been acknowledged, then closes the
  // connection. The session handle returned by session() stays valid but unusable.
  asio::awaitable<void> close(std::chrono::milliseconds linger = std::chrono::seconds(10));

 private:
  Client(asio::io_context& io, asio::ip::udp::socket socket);
  void on_datagram(const ngtcp2_path& path, const ngtcp2_pkt_info& pi, const std::uint8_t* data,
                   std::size_t len) override;
  void end_turn() override;
  SendResult send_packets(const ngtcp2_path& path, std::uint8_t ecn, const std::uint8_t* data,
                          std::size_t len, std::size_t gso_size) override {
    return socket_.send_packets(path, ecn, data, len, gso_size);
  }
  void wait_writable(std::shared_ptr<Connection> conn) override {
    socket_.wait_writable(std::move(conn));
  }
  std::uint8_t* tx_buffer() override { return socket_.tx_buffer(); }
  ExpiryQueue& expiries() override { return expiries_; }
  void associate_cid(const ngtcp2_cid&, Connection*) override {}
  void dissociate_cid(const ngtcp2_cid&) override {}
  void connection_finished(Connection*) override {}

  asio::io_context& io_;
  UdpSocket socket_;
  ExpiryQueue expiries_;
  // The local address of the connection's path: what we said it is, as the kernel's view of the
  // socket may name the wildcard.
  sockaddr_storage local_addr_{};
  socklen_t local_addrlen_ = 0;
  // The connection received packets in this turn of the receive loop.
  bool dirty_ = false;
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<transport::Session> session_;
};

}  // namespace mce::webtransport
