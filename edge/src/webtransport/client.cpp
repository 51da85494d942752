/*
 * Opens one QUIC connection to a server, completes the handshake and the WebTransport session
 * request, and then drives that connection from its own UDP socket. connect() resolves the host,
 * binds a socket, builds the path and the Connection, starts receiving, and suspends until the
 * session is decided. From then on received datagrams go through on_datagram() into the
 * connection, and end_turn() answers them with one write. The connection points back at the client
 * as its endpoint, so it must be detached before the client goes.
 */
#include "webtransport/client.h"

#include <fmt/format.h>

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "webtransport/pem.h"

namespace mce::webtransport {

Result<std::shared_ptr<TlsContext>> make_client_tls_from_pem(std::string_view cert_pem,
                                                             std::string_view key_pem,
                                                             std::string_view ca_pem,
                                                             std::string server_name) {
  auto chain = load_certificates(cert_pem);
  if (!chain) return chain.error();
  std::optional<PrivateKey> key;
  // With an empty chain the key text is not parsed at all, and create_client() below gets a null
  // key.
  if (!chain->empty()) {
    auto k = load_private_key(key_pem);
    if (!k) return make_error("private key: " + k.message());
    key = std::move(*k);
  }
  auto cas = load_certificates(ca_pem);
  if (!cas) return cas.error();
  return TlsContext::create_client(*chain, key ? &*key : nullptr, *cas, std::move(server_name));
}

Client::Client(asio::io_context& io, asio::ip::udp::socket socket)
    : io_(io),
      socket_(io, std::move(socket)),
      expiries_(io),
      local_addr_(socket_.local_addr()),
      local_addrlen_(socket_.local_addrlen()) {}

// Session and stream handles may keep the Connection alive past this point. detach() clears its
// endpoint pointer, without which a late timer or write would reach a destroyed Client.
Client::~Client() {
  socket_.stop();
  if (conn_) conn_->detach();
}

asio::awaitable<Result<std::unique_ptr<Client>>> Client::connect(asio::io_context& io,
                                                                 ClientConfig config) {
  if (!config.tls || config.tls->is_server()) co_return make_error("no TLS client configuration");
  asio::ip::udp::resolver resolver(io);
  asio::error_code ec;
  auto results = resolver.resolve(config.host, std::to_string(config.port), ec);
  if (ec || results.empty()) {
    co_return make_error(fmt::format("cannot resolve {}: {}", config.host, ec.message()));
  }
  // The first result also decides the address family of the socket; no other result is tried.
  asio::ip::udp::endpoint remote = results.begin()->endpoint();
  asio::ip::udp::socket socket(io);
  socket.open(remote.protocol(), ec);
  asio::ip::udp::endpoint local_endpoint(remote.protocol(), 0);
  if (!config.local_host.empty()) {
    local_endpoint.address(asio::ip::make_address(config.local_host, ec));
    if (ec) co_return make_error(fmt::format("bad local address {}", config.local_host));
  }
  if (!ec) socket.bind(local_endpoint, ec);
  if (ec) co_return make_error(fmt::format("cannot open UDP socket: {}", ec.message()));

  std::unique_ptr<Client> client(new Client(io, std::move(socket)));
  // The kernel picks the source address; loopback and single-homed hosts need nothing better.
  sockaddr_storage local = client->local_addr_;
  if (!config.local_host.empty()) {
    // Bound to that address: the kernel's view is already exact.
  } else if (remote.protocol() == asio::ip::udp::v4()) {
    // Loopback is written first and taken back to the wildcard for any other target, so the family
    // and the bound port in `local` stay as they are.
    reinterpret_cast<sockaddr_in*>(&local)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!remote.address().is_loopback()) reinterpret_cast<sockaddr_in*>(&local)->sin_addr = {};
  } else if (remote.address().is_loopback()) {
    reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr = in6addr_loopback;
  }
  client->local_addr_ = local;
  ngtcp2_path path{};
  // The path points at the client's own field, the same one on_datagram() puts into the path of
  // each received packet, so both name the same local address.
  path.local.addr = reinterpret_cast<sockaddr*>(&client->local_addr_);
  path.local.addrlen = client->local_addrlen_;
  path.remote.addr = const_cast<sockaddr*>(remote.data());
  path.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());

  // A colon means an IPv6 literal, which needs brackets to keep the port apart: "::1" with port
  // 4433 becomes "[::1]:4433".
  std::string authority = config.host.find(':') != std::string::npos
                              ? fmt::format("[{}]:{}", config.host, config.port)
                              : fmt::format("{}:{}", config.host, config.port);
  auto conn = Connection::create_client(io, client.get(), std::make_shared<RandomConnectionIds>(),
                                        config.tls, config.quic, path, std::move(authority),
                                        config.path, config.resume);
  if (!conn) co_return conn.error();
  client->conn_ = std::move(*conn);
  // conn_ is set before the socket starts, since on_datagram() drops packets while it is null. The
  // write() sends the first handshake packet; nothing else would start the exchange.
  client->socket_.start(*client);
  client->conn_->write();
  auto r = co_await client->conn_->wait_session();
  if (!r) co_return r.error();
  client->session_ = make_session(client->conn_);
  co_return std::move(client);
}

void Client::on_datagram(const ngtcp2_path& path, const ngtcp2_pkt_info& pi,
                         const std::uint8_t* data, std::size_t len) {
  if (!conn_) return;
  // Our local address is what we said it is; the kernel's view may name the wildcard.
  ngtcp2_path p = path;
  p.local.addr = reinterpret_cast<sockaddr*>(&local_addr_);
  p.local.addrlen = local_addrlen_;
  conn_->on_datagram(p, pi, data, len);
  dirty_ = true;
}

void Client::end_turn() {
  if (!dirty_) return;
  dirty_ = false;
  conn_->write();
}

// Polls every 5 ms, as acknowledgements empty the send queues without waking anybody here. A
// linger of zero skips the loop and closes at once, whatever is still queued.
asio::awaitable<void> Client::close(std::chrono::milliseconds linger) {
  if (!conn_) co_return;
  auto deadline = std::chrono::steady_clock::now() + linger;
  asio::steady_timer timer(io_);
  while (!conn_->is_closed() && !conn_->send_idle() &&
         std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
  }
  conn_->close(kH3NoError, "client closed");
}

}  // namespace mce::webtransport
