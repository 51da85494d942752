#include "webtransport/server.h"

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <sys/socket.h>

#include <asio/ip/v6_only.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "debug_logging/debug_logging.h"
#include "webtransport/dispatcher_group.h"
#include "webtransport/loop_steering.h"
#include "webtransport/pem.h"
#include "webtransport/x509_certificate.h"

namespace mce::webtransport {
namespace {

class IncomingSessionImpl : public transport::IncomingSession {
 public:
  explicit IncomingSessionImpl(std::shared_ptr<Connection> c) : c_(std::move(c)) {
    c_->add_holder();
  }
  ~IncomingSessionImpl() override { c_->release_holder(); }
  std::string remote_address() const override { return c_->remote_address(); }
  asio::awaitable<Result<std::shared_ptr<transport::Session>>> accept() override {
    auto keep = c_;
    auto r = co_await keep->wait_session();
    if (!r) co_return r.error();
    co_return make_session(keep);
  }

 private:
  std::shared_ptr<Connection> c_;
};

}  // namespace

Result<ServerConfig> make_server_config_from_pem(std::string_view cert_pem,
                                                 std::string_view key_pem, std::string_view ca_pem,
                                                 std::uint16_t port) {
  auto chain = load_certificates(cert_pem);
  if (!chain) return make_error("edge certificate: " + chain.message());
  if (chain->empty()) return make_error("edge certificate: no certificate found");
  auto key = load_private_key(key_pem);
  if (!key) return make_error("private key: " + key.message());
  auto cas = load_certificates(ca_pem);
  if (!cas) return make_error("CA certificates: " + cas.message());
  std::vector<Der> anchors;
  for (auto& der : *cas) {
    if (is_x509_certificate(der)) anchors.push_back(std::move(der));
  }
  if (anchors.empty()) return make_error("CA certificates: no valid CA certificate found");
  // Session tickets are keyed from the private key, as the reset key below, and from the CA
  // certificates: ends resume after a restart of the same edge with the same CA certificates, and
  // nowhere else.
  auto tls = TlsContext::create_server(
      *chain, *key, anchors,
      std::span(reinterpret_cast<const std::uint8_t*>(key_pem.data()), key_pem.size()));
  if (!tls) return make_error("TLS server configuration: " + tls.message());
  ServerConfig config;
  config.port = port;
  config.tls = std::move(*tls);
  // The reset key follows the private key: the same edge gets the same key after a restart,
  // another edge (or a new key) a different one, and the key cannot be computed without the
  // private key.
  std::array<std::uint8_t, 32> secret{};
  static constexpr std::string_view kLabel = "mossyconduit-edge stateless reset key v1";
  if (gnutls_hmac_fast(GNUTLS_MAC_SHA256, key_pem.data(), key_pem.size(), kLabel.data(),
                       kLabel.size(), secret.data()) == 0) {
    config.static_secret = secret;
  }
  gnutls_memset(secret.data(), 0, secret.size());
  return config;
}

Server::Server(asio::io_context& io, asio::ip::udp::socket socket, ServerConfig config,
               std::shared_ptr<DispatcherGroup> group, std::size_t loop)
    : socket_(io, std::move(socket)) {
  std::uint8_t secret[32];
  if (config.static_secret) {
    std::memcpy(secret, config.static_secret->data(), sizeof(secret));
    // One copy of the key is enough for the server's life, the dispatcher's; the others go.
    gnutls_memset(config.static_secret->data(), 0, config.static_secret->size());
    config.static_secret.reset();
  } else {
    (void)gnutls_rnd(GNUTLS_RND_KEY, secret, sizeof(secret));
  }
  dispatcher_ = std::make_unique<Dispatcher>(
      io, socket_,
      DispatcherConfig{std::move(config.tls), config.quic, config.limits,
                       std::move(config.connection_ids), config.clock},
      secret, std::move(group), loop);
  gnutls_memset(secret, 0, sizeof(secret));
}

Result<std::unique_ptr<Server>> Server::create(asio::io_context& io, ServerConfig config) {
  if (!config.tls || !config.tls->is_server()) return make_error("no TLS server configuration");
  asio::ip::udp::socket socket(io);
  asio::error_code ec;
  socket.open(asio::ip::udp::v6(), ec);
  if (!ec) socket.set_option(asio::ip::v6_only(false), ec);
  if (!ec) socket.bind(asio::ip::udp::endpoint(asio::ip::udp::v6(), config.port), ec);
  if (ec) {
    return make_error(fmt::format("cannot bind UDP port {}: {}", config.port, ec.message()));
  }
  std::unique_ptr<Server> server(new Server(io, std::move(socket), std::move(config), nullptr, 0));
  server->socket_.start(*server->dispatcher_);
  return server;
}

Result<std::vector<std::unique_ptr<Server>>> Server::create_group(
    std::vector<asio::io_context*> loops, ServerConfig config) {
  if (loops.empty() || loops.size() > kMaxLoops) {
    return make_error(fmt::format("network loops: {} (1 to {})", loops.size(), kMaxLoops));
  }
  if (loops.size() == 1) {
    auto server = create(*loops[0], std::move(config));
    if (!server) return server.error();
    std::vector<std::unique_ptr<Server>> one;
    one.push_back(std::move(*server));
    return one;
  }
  if (!config.tls || !config.tls->is_server()) return make_error("no TLS server configuration");
  auto bind_error = [&](const asio::error_code& ec) {
    return make_error(fmt::format("cannot bind UDP port {}: {}", config.port, ec.message()));
  };
  // SO_REUSEPORT would let the group join a port another process of this user holds (and split
  // its traffic). So the port is first bound alone, as create() binds it, and released: a port
  // in use is refused with the same error. Another socket may take it between the probe and the
  // group's binds; it would then share the port only if it asked for SO_REUSEPORT too.
  std::uint16_t port = config.port;
  {
    asio::ip::udp::socket probe(*loops[0]);
    asio::error_code ec;
    probe.open(asio::ip::udp::v6(), ec);
    if (!ec) probe.set_option(asio::ip::v6_only(false), ec);
    if (!ec) probe.bind(asio::ip::udp::endpoint(asio::ip::udp::v6(), config.port), ec);
    if (ec) return bind_error(ec);
    port = probe.local_endpoint().port();
  }
  std::vector<asio::ip::udp::socket> sockets;
  sockets.reserve(loops.size());
  for (asio::io_context* io : loops) {
    // The kernel numbers a group's sockets in the order they join it (bind): socket i is loop
    // i's, as the selection program below counts them.
    asio::ip::udp::socket socket(*io);
    asio::error_code ec;
    socket.open(asio::ip::udp::v6(), ec);
    if (!ec) socket.set_option(asio::ip::v6_only(false), ec);
    if (!ec) {
      int on = 1;
      if (setsockopt(socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0) {
        ec = asio::error_code(errno, asio::system_category());
      }
    }
    if (!ec) socket.bind(asio::ip::udp::endpoint(asio::ip::udp::v6(), port), ec);
    if (ec) return bind_error(ec);
    sockets.push_back(std::move(socket));
  }
  LoopSteering steering(loops.size());
  if (auto attached = steering.attach(sockets[0].native_handle()); !attached) {
    // Correct without it: a loop that reads another's datagram hands it over, at the cost of a
    // copy; the counter of handed-over datagrams shows how many.
    static std::atomic<bool> reported{false};
    if (!reported.exchange(true)) {
      MCE_LOG_WARN(log::Category::BaseWebtransport,
                   "[BASE WEBTRANSPORT] [{}] Datagrams are spread over the network loops by "
                   "address: {}",
                   attached.message());
    }
  }
  auto group = std::make_shared<DispatcherGroup>(config.limits, steering);
  // Every loop keys its Retry and reset tokens alike: an end's token or reset may be checked or
  // made by any loop.
  std::array<std::uint8_t, 32> secret{};
  if (config.static_secret) {
    secret = *config.static_secret;
    gnutls_memset(config.static_secret->data(), 0, config.static_secret->size());
  } else {
    (void)gnutls_rnd(GNUTLS_RND_KEY, secret.data(), secret.size());
  }
  std::vector<std::unique_ptr<Server>> servers;
  std::vector<DispatcherGroup::Member> members;
  for (std::size_t i = 0; i < loops.size(); ++i) {
    ServerConfig own = config;
    own.static_secret = secret;
    own.connection_ids = std::make_shared<LoopConnectionIds>(steering, i);
    servers.emplace_back(new Server(*loops[i], std::move(sockets[i]), std::move(own), group, i));
    members.push_back(
        {loops[i], servers.back()->dispatcher_.get(), servers.back()->dispatcher_->alive()});
  }
  gnutls_memset(secret.data(), 0, secret.size());
  group->set_members(std::move(members));
  // Last: from here on each loop may run its server.
  for (auto& server : servers) server->socket_.start(*server->dispatcher_);
  return servers;
}

Server::~Server() {
  socket_.stop();
  dispatcher_.reset();
}

asio::awaitable<Result<std::unique_ptr<transport::IncomingSession>>> Server::accept() {
  auto c = co_await dispatcher_->accept();
  if (!c) co_return c.error();
  co_return std::unique_ptr<transport::IncomingSession>(new IncomingSessionImpl(std::move(*c)));
}

void Server::shut_down(std::uint64_t app_error, const std::string& reason) {
  dispatcher_->shut_down(app_error, reason);
}

}  // namespace mce::webtransport
