// Turns SIGTERM and SIGINT into the daemon's shutdown request and SIGHUP into a reload.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/signal_set.hpp>
#include <functional>
#include <memory>

namespace mcd {

// Installs the handlers for SIGTERM, SIGINT and SIGHUP. They stay installed for as long as the
// returned set lives, which the daemon keeps until it exits, so that a second signal during the
// graceful shutdown is caught and has no effect. Throws std::system_error when the system refuses.
std::unique_ptr<asio::signal_set> install_shutdown_signals(const asio::any_io_executor& executor);

// Completes when SIGTERM or SIGINT arrives, after logging which one. Each SIGHUP before that is
// logged and handed to `on_reload`.
asio::awaitable<void> wait_for_shutdown(asio::signal_set& signals,
                                        std::function<void()> on_reload = {});

// SIGPIPE (a closed standard stream), SIGUSR1 and SIGUSR2 mean nothing to the daemon: ignored, so
// that none of them ends it without stopping its edge.
void ignore_stray_signals();

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread: they are the runtime's to take, and a
// thread of the daemon's own that took one after the handlers went would end the process.
void block_runtime_signals();

}  // namespace mcd
