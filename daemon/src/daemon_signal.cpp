#include "daemon_signal.h"

#include <signal.h>

#include <asio/use_awaitable.hpp>

#include "daemon_log.h"

namespace mcd {

std::unique_ptr<asio::signal_set> install_shutdown_signals(const asio::any_io_executor& executor) {
  auto signals = std::make_unique<asio::signal_set>(executor);
  signals->add(SIGTERM);
  signals->add(SIGINT);
  return signals;
}

asio::awaitable<void> wait_for_shutdown(asio::signal_set& signals) {
  const int sig = co_await signals.async_wait(asio::use_awaitable);
  signal_log().info(sig == SIGINT ? "Received SIGINT" : "Received SIGTERM");
}

}  // namespace mcd
