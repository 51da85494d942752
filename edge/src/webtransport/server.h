#pragma once
// The WebTransport server endpoint: a dual-stack UDP socket ([::] with IPv4 accepted too) that
// takes in QUIC connections from ends presenting client certificates and yields them as
// transport::IncomingSession objects.
//
// Ownership and lifetime: Server is owned by its creator and must be destroyed on the network
// event loop. Incoming sessions, sessions and stream halves it handed out may outlive it; once it
// is gone their operations fail (the connections are closed when the server is destroyed).
// All methods run on the network event loop.
//
// Several network loops share one port as a group of servers, one per loop (create_group): each
// has its own socket and dispatcher; the admission decision, the reset budget and the keys that
// say which loop owns a connection ID are the group's.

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
#include <vector>

#include "common/result.h"
#include "transport/transport.h"
#include "webtransport/admission.h"
#include "webtransport/connection.h"
#include "webtransport/dispatcher.h"
#include "webtransport/tls_context.h"
#include "webtransport/udp_socket.h"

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
  // Makes the connection IDs the server issues (absent: random ones). A group of several loops
  // makes its own, which name their loop.
  std::shared_ptr<ConnectionIdGenerator> connection_ids;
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

class Server final {
 public:
  // Binds the dual-stack UDP socket at config.port (0 picks a free port).
  static Result<std::unique_ptr<Server>> create(asio::io_context& io, ServerConfig config);
  // One server per loop, all on config.port (0: a free port, the same for all). loops[i] runs
  // server i; every server must be used and destroyed on its own loop, and every loop must
  // outlive all the servers (they post to each other's loops). With one loop this is exactly
  // create(); with more, the sockets share the port with SO_REUSEPORT, and a port another socket
  // holds is refused as create() refuses it. At most kMaxLoops loops. May run on any thread,
  // before or while the loops run.
  static Result<std::vector<std::unique_ptr<Server>>> create_group(
      std::vector<asio::io_context*> loops, ServerConfig config);
  ~Server();

  // Which loop of its group the server serves (0 when alone).
  std::size_t loop_index() const { return dispatcher_->loop_index(); }

  // The next connection taken in (its handshake may still be running). Fails only when the
  // server is shut down.
  asio::awaitable<Result<std::unique_ptr<transport::IncomingSession>>> accept();

  std::uint16_t port() const { return socket_.local_port(); }
  // Counters of the admission decisions (refusals at the limits, Retry packets sent), for the
  // whole group.
  const Admission& admission() const { return dispatcher_->admission(); }

  // Stops taking in new connections and closes every connection now, sending each peer
  // CONNECTION_CLOSE with this HTTP/3 error code and reason, so ends learn of a stop at once
  // instead of after their idle time-out. accept() then fails.
  void shut_down(std::uint64_t app_error, const std::string& reason);

 private:
  Server(asio::io_context& io, asio::ip::udp::socket socket, ServerConfig config,
         std::shared_ptr<DispatcherGroup> group, std::size_t loop);

  // The socket reads and writes datagrams; the dispatcher decides what they mean. The dispatcher
  // is destroyed first, after the socket has stopped handing it datagrams.
  UdpSocket socket_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

}  // namespace mce::webtransport
