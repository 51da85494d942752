#include "status/status_server.h"

#include <fmt/format.h>

#include <array>
#include <asio/local/stream_protocol.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <system_error>

#include "common/local_socket_server.h"
#include "debug_logging/debug_logging.h"
#include "relay/spawn.h"

namespace mce::status {

namespace {

using log::Category;
using stream = local_socket::stream;

// How long a client may keep the connection open after the document, and how much of what it
// sends is swallowed unread before the edge closes anyway.
constexpr auto kLingerAfterDocument = std::chrono::seconds(2);
constexpr std::size_t kMaxDiscarded = 64 * 1024;

std::string system_error_text(const asio::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

asio::awaitable<void> serve_client(stream::socket accepted,
                                   std::shared_ptr<relay::SessionList> session_list,
                                   std::shared_ptr<relay::ConnectedEnds> connected_ends) {
  // Shared with the linger timer's handler, which may run after this coroutine has ended.
  auto socket = std::make_shared<stream::socket>(std::move(accepted));
  const std::string document = co_await build_ipc_status(*session_list, *connected_ends);
  asio::error_code ec;
  co_await asio::async_write(*socket, asio::buffer(document),
                             asio::redirect_error(asio::use_awaitable, ec));
  // End of file for the client now. Whatever it sent is discarded without being looked at: closing
  // with unread bytes in the socket would turn the client's end of file into a reset.
  socket->shutdown(stream::socket::shutdown_send, ec);
  asio::steady_timer deadline(socket->get_executor(), kLingerAfterDocument);
  deadline.async_wait([socket](const asio::error_code& e) {
    if (!e) {
      asio::error_code ignored;
      socket->cancel(ignored);
    }
  });
  std::array<char, 4096> scratch;
  std::size_t discarded = 0;
  while (discarded < kMaxDiscarded) {
    const std::size_t n = co_await socket->async_read_some(
        asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    discarded += n;
  }
  deadline.cancel();
  socket->close(ec);
}

}  // namespace

asio::awaitable<std::string> build_ipc_status(relay::SessionList& session_list,
                                              relay::ConnectedEnds& connected_ends) {
  std::size_t sessions_count = 0;
  std::size_t ends_count = 0;
  {
    auto sessions = co_await session_list.lock();
    auto ends = co_await connected_ends.lock();
    sessions_count = sessions->size();
    ends_count = ends->size();
  }  // ConnectedEnds is released first, then SessionList (reverse order of declaration)
  co_return fmt::format(R"({{"active_sessions":{},"connected_ends":{}}})", sessions_count,
                        ends_count);
}

asio::awaitable<void> start_status_server(std::shared_ptr<relay::SessionList> session_list,
                                          std::shared_ptr<relay::ConnectedEnds> connected_ends,
                                          std::filesystem::path socket_path) {
  stream::acceptor acceptor(co_await asio::this_coro::executor);
  if (const asio::error_code ec = local_socket::listen(acceptor, socket_path)) {
    MCE_LOG_ERROR(Category::BaseWebtransport,
                  "[BASE WEBTRANSPORT] [{}] Failed to bind status socket {}: {}",
                  socket_path.string(), system_error_text(ec));
    co_return;
  }
  MCE_LOG_INFO(Category::BaseWebtransport, "[BASE WEBTRANSPORT] [{}] Status server listening on {}",
               socket_path.string());
  co_await local_socket::accept_each(
      acceptor,
      [&](stream::socket socket) {
        relay::spawn_detached(acceptor.get_executor(),
                              serve_client(std::move(socket), session_list, connected_ends));
      },
      [](const asio::error_code& ec) {
        MCE_LOG_ERROR(Category::BaseWebtransport,
                      "[BASE WEBTRANSPORT] [{}] Status server accept error: {}",
                      system_error_text(ec));
      });
}

}  // namespace mce::status
