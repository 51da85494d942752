#include "monitoring/health_socket.h"

#include <fmt/format.h>

#include <asio/local/stream_protocol.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <ctime>
#include <memory>
#include <system_error>

#include "common/local_socket_server.h"
#include "debug_logging/debug_logging.h"
#include "relay/spawn.h"

namespace mce::monitoring {

namespace {

using log::Category;
using stream = local_socket::stream;

asio::awaitable<void> serve_client(stream::socket socket, ReadinessPolicy policy) {
  const std::string document =
      health_document(policy, static_cast<std::int64_t>(std::time(nullptr)));
  asio::error_code ec;
  // A few hundred bytes: the socket's buffer takes them at once, so a client that never reads
  // holds nothing here.
  co_await asio::async_write(socket, asio::buffer(document),
                             asio::redirect_error(asio::use_awaitable, ec));
  socket.shutdown(stream::socket::shutdown_both, ec);
  socket.close(ec);
}

}  // namespace

std::string health_document(const ReadinessPolicy& policy, std::int64_t now_seconds) {
  const Readiness readiness =
      evaluate_readiness(readiness_inputs_from_metrics(), policy, now_seconds);
  // The readiness document with "healthy" in front: {"ready":...} becomes {"healthy":true,...}.
  return R"({"healthy":true,)" + readiness_json(readiness).substr(1);
}

asio::awaitable<void> start_health_socket(ReadinessPolicy policy,
                                          std::filesystem::path socket_path) {
  stream::acceptor acceptor(co_await asio::this_coro::executor);
  if (const asio::error_code ec = local_socket::listen(acceptor, socket_path)) {
    MCE_LOG_ERROR(Category::BaseWebtransport,
                  "[BASE WEBTRANSPORT] [{}] Failed to bind health socket {}: {} (os error {})",
                  socket_path.string(), ec.message(), ec.value());
    co_return;
  }
  // At DEBUG: the socket opens before the edge waits for its registration, a wait that shows
  // nothing at the default levels.
  MCE_LOG_DEBUG(Category::BaseWebtransport,
                "[BASE WEBTRANSPORT] [{}] Health socket listening on {}", socket_path.string());
  co_await local_socket::accept_each(
      acceptor,
      [&](stream::socket socket) {
        relay::spawn_detached(acceptor.get_executor(), serve_client(std::move(socket), policy));
      },
      [](const asio::error_code&) {});
}

}  // namespace mce::monitoring
