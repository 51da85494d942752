/*
 * Registers the termination and reload signals with asio, so that they arrive in a coroutine as
 * ordinary values instead of interrupting code at arbitrary points.
 */
#include "daemon_signal.h"

#include <signal.h>

#include <asio/use_awaitable.hpp>

#include "daemon_log.h"

namespace mcd {

std::unique_ptr<asio::signal_set> install_shutdown_signals(const asio::any_io_executor& executor) {
  auto signals = std::make_unique<asio::signal_set>(executor);
  signals->add(SIGTERM);
  signals->add(SIGINT);
  signals->add(SIGHUP);
  return signals;
}

asio::awaitable<void> wait_for_shutdown(asio::signal_set& signals,
                                        std::function<void()> on_reload) {
  for (;;) {
    // asio queues a signal that arrives while no wait is pending, so one raised during on_reload
    // is taken on the next round.
    const int sig = co_await signals.async_wait(asio::use_awaitable);
    if (sig == SIGHUP) {
      signal_log().info("Received SIGHUP");
      if (on_reload) on_reload();
      continue;
    }
    signal_log().info(sig == SIGINT ? "Received SIGINT" : "Received SIGTERM");
    co_return;
  }
}

void ignore_stray_signals() {
  for (int sig : {SIGPIPE, SIGUSR1, SIGUSR2}) ::signal(sig, SIG_IGN);
}

// The mask belongs to the calling thread, so a thread must call this itself, before its other
// work.
void block_runtime_signals() {
  sigset_t signals;
  ::sigemptyset(&signals);
  ::sigaddset(&signals, SIGTERM);
  ::sigaddset(&signals, SIGINT);
  ::sigaddset(&signals, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

}  // namespace mcd
