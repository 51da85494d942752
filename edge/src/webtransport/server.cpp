#include "webtransport/server.h"

#include <fmt/format.h>
#include <gnutls/crypto.h>

#include <asio/ip/v6_only.hpp>
#include <cstring>
#include <vector>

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

Server::Server(asio::io_context& io, asio::ip::udp::socket socket, ServerConfig config)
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
      secret);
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
  std::unique_ptr<Server> server(new Server(io, std::move(socket), std::move(config)));
  server->socket_.start(*server->dispatcher_);
  return server;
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
