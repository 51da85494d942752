#pragma once
// What the status and health sockets share: a local stream socket at a fixed path whose clients
// are each served by a task of their own, on the executor the caller runs on.

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

namespace mce::local_socket {

using stream = asio::local::stream_protocol;

// After a failed accept (out of descriptors, for example) the loop pauses instead of spinning.
inline constexpr auto kAcceptErrorPause = std::chrono::milliseconds(100);

// Binds and listens at `path`; a socket file an earlier run left there is removed first.
inline asio::error_code listen(stream::acceptor& acceptor, const std::filesystem::path& path) {
  std::error_code remove_error;
  std::filesystem::remove(path, remove_error);
  asio::error_code ec;
  acceptor.open(stream(), ec);
  if (!ec) acceptor.bind(stream::endpoint(path.string()), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

// Accepts for as long as the edge runs, handing each client's socket to `serve` (which starts its
// task); a failed accept goes to `on_error`.
template <class Serve, class OnError>
asio::awaitable<void> accept_each(stream::acceptor& acceptor, Serve serve, OnError on_error) {
  asio::steady_timer pause(acceptor.get_executor());
  asio::error_code ec;
  for (;;) {
    stream::socket socket(acceptor.get_executor());
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      on_error(ec);
      pause.expires_after(kAcceptErrorPause);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    serve(std::move(socket));
  }
}

}  // namespace mce::local_socket
