// mossyconduit-edge: the relay node. One executable, three runs chosen by the first argument:
//   version   print the version and end; with --verbose also the build's commit and the
//             versions of the libraries it runs with
//   init      the registration run: check the options, register with the Authorization Manager
//   (other)   the service run, as the supervisor starts it: wait for a registration record, then
//             start the relay and serve for the rest of the process's life

#include <curl/curl.h>
#include <fmt/format.h>
#include <gnutls/gnutls.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "auth_manager/periodic_refresh.h"
#include "auth_manager/registration.h"
#include "auth_manager/startup.h"
#include "authorizations/channel_mapper.h"
#include "build_info.h"
#include "common/network_loops.h"
#include "common/runtime.h"
#include "config_check/config_check.h"
#include "debug_logging/debug_logging.h"
#include "metrics/edge_metrics.h"
#include "monitoring/health_socket.h"
#include "monitoring/metrics_server.h"
#include "monitoring/monitoring_config.h"
#include "registration/registration_manager.h"
#include "registration/registration_options.h"
#include "relay/channel_stop.h"
#include "relay/connection.h"
#include "relay/relay_objects.h"
#include "relay/spawn.h"
#include "relay_services/edge_settings.h"
#include "relay_services/service_timing.h"
#include "relay_services/session_log.h"
#include "relay_services/session_reaper.h"
#include "status/status_server.h"
#include "webtransport/h3_codec.h"
#include "webtransport/qlog_writer.h"
#include "webtransport/server.h"
#include "webtransport_config/connection_limits.h"
#include "webtransport_config/server_config.h"

namespace {

using mce::log::Category;

constexpr auto kRegistrationPollInterval = std::chrono::seconds(5);

// The process-wide cryptographic set-up of the TLS libraries, done once before any TLS object is
// built: OpenSSL (HTTPS through libcurl, certificate parsing, key encryption) with its default
// provider loaded explicitly, libcurl's global state, and GnuTLS (QUIC). Returns an error text.
OSSL_PROVIDER* g_default_provider = nullptr;

std::optional<std::string> install_default_crypto_provider() {
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) ==
      1) {
    g_default_provider = OSSL_PROVIDER_load(nullptr, "default");
  }
  if (g_default_provider == nullptr) {
    char buf[256] = "unknown error";
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return fmt::format("OpenSSL default provider: {}", buf);
  }
  // The explicit load holds a reference that OpenSSL's own clean-up at exit does not drop; handing
  // it back keeps the provider from outliving the library (and from showing up as a leak).
  std::atexit([] { OSSL_PROVIDER_unload(g_default_provider); });
  if (const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return fmt::format("libcurl: {}", curl_easy_strerror(rc));
  }
  if (const int rc = gnutls_global_init(); rc < 0) {
    return fmt::format("GnuTLS: {}", gnutls_strerror(rc));
  }
  return std::nullopt;
}

// The registration run. Returns the exit status.
int registration_run(const std::vector<std::string>& args) {
  const std::span<const std::string> options_args =
      args.size() > 2 ? std::span<const std::string>(args).subspan(2)
                      : std::span<const std::string>();
  const mce::RegistrationOptions options =
      mce::scan_registration_options(options_args, std::getenv("EDGE_PROTECTION_CODE"));
  if (const auto failure = mce::check_registration_options(options)) {
    if (mce::log::enabled(Category::BaseWebtransport, mce::log::Level::Error)) {
      mce::log::log_with_timestamp(fmt::format(fmt::runtime(failure->log_template),
                                               mce::log::level_name(mce::log::Level::Error)));
    }
    fmt::print(stderr, "Error: \"{}\"\n", failure->short_message);
    return 1;
  }

  // ---- Registration with the Authorization Manager (auth_manager/registration.h).
  mce::auth::RegistrationParams params;
  params.endpoint = options.auth_manager_endpoint;
  params.edge_name = options.edge_name;
  params.edge_address = options.edge_address;
  params.edge_port = options.edge_port;
  params.accepted_server_cert = options.accept_server_cert;
  if (options.protection_code) params.protection_code.emplace(options.protection_code->view());
  if (options.registration_cert) params.registration_cert_file = *options.registration_cert;
  if (options.registration_key) params.registration_key_file = *options.registration_key;
  const auto outcome = mce::auth::register_edge(params, std::cin, std::cout);
  if (!outcome) {
    // A registration identity or pinned certificate that cannot be used.
    fmt::print(stderr, "{}\n", outcome.message());
    return 1;
  }
  // A registration that did not happen must not look like success to the utility or a script.
  return outcome->kind == mce::auth::RegistrationOutcome::Kind::NotRegistered ? 1 : 0;
}

// Step 1 of the service run: the record is read again every 5 seconds until it holds an edge UUID.
// A missing or unreadable record simply means "not registered yet".
asio::awaitable<mce::EdgeRegistrationManager> wait_for_registration(mce::Runtime& runtime) {
  asio::steady_timer timer(runtime.network);
  for (;;) {
    auto record =
        co_await mce::run_blocking(runtime.blocking, [] { return mce::EdgeRegistrationManager(); });
    if (record.edge_uuid()) co_return record;
    MCE_LOG_DEBUG(Category::BaseWebtransport,
                  "[BASE WEBTRANSPORT] [{}] Edge is not registered yet — waiting for "
                  "registration...");
    timer.expires_after(kRegistrationPollInterval);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// What a graceful stop must reach. Start-up fills it in as it creates the parts; everything here is
// touched on loop 0 only, but `stopping`, which every loop's accept task reads.
struct StopTargets {
  // One server per network loop; servers[i] lives on loops->loop(i).
  std::vector<mce::webtransport::Server*> servers;
  std::unique_ptr<mce::NetworkLoops> loops;
  std::optional<mce::relay::RelayObjects> relay;
  std::shared_ptr<mce::services::SessionLogDelivery> delivery;
  std::atomic<bool> stopping{false};
};

// The longest a stop may take before the process ends regardless: well inside the supervisor's
// 10 seconds between SIGTERM and SIGKILL.
constexpr auto kStopDeadline = std::chrono::seconds(5);
// How long a stop gives a reachable Authorization Manager to take the records still waiting;
// what is left stays in the spool for the next start.
constexpr auto kStopDeliveryWait = std::chrono::seconds(2);

[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Other threads may be inside a request or a library call: no destructors, no atexit.
  std::_Exit(status);
}

// Writes the "End" record of every session still open and empties the list. Returns how many.
asio::awaitable<std::size_t> end_open_sessions(const mce::relay::RelayObjects& relay) {
  std::vector<mce::relay::ChannelSession> ended;
  {
    auto sessions = co_await relay.session_list->lock();
    ended = std::move(*sessions);
    sessions->clear();
  }
  for (const auto& session : ended) {
    mce::relay::stop_channel_relay(session, mce::relay::ChannelEnding::EdgeStopping);
    relay.session_log("End", session);
  }
  co_return ended.size();
}

// Closes every connection of the server; run on the server's loop. (A coroutine of its own rather
// than a capturing lambda: a lambda's captures would die with the lambda before the task runs.)
asio::awaitable<void> shut_down_server(mce::webtransport::Server* server, std::string reason) {
  server->shut_down(mce::webtransport::kH3NoError, reason);
  co_return;
}

// The graceful stop, on SIGTERM/SIGINT and before the restart that applies new credentials: stop
// taking in ends, write the "End" record of every open session (to the Authorization Manager or
// the spool), close every connection with CONNECTION_CLOSE so that ends learn of it at once, and
// end the process with `status`.
asio::awaitable<void> graceful_stop(StopTargets& targets, int status, std::string reason) {
  if (targets.stopping.exchange(true)) co_return;
  // A stopping edge takes no new ends: probes should send them elsewhere now.
  mce::metrics::edge().listening.set(0);
  MCE_LOG_INFO(Category::BaseWebtransport,
               "[BASE WEBTRANSPORT] [{}] Stopping ({}): closing every connection and saving the "
               "session records",
               reason);
  std::thread([status] {
    std::this_thread::sleep_for(kStopDeadline);
    MCE_LOG_WARN(Category::BaseWebtransport,
                 "[BASE WEBTRANSPORT] [{}] Stop did not finish in time, ending now");
    end_process(status);
  }).detach();

  std::size_t ended = 0;
  if (targets.relay) ended += co_await end_open_sessions(*targets.relay);
  // Each server closes its connections on its own loop; the stop goes on once all have.
  for (std::size_t i = 0; i < targets.servers.size(); ++i) {
    mce::webtransport::Server* server = targets.servers[i];
    co_await asio::co_spawn(targets.loops->loop(i), shut_down_server(server, reason),
                            asio::use_awaitable);
  }
  if (targets.delivery) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto until = std::chrono::steady_clock::now() + kStopDeliveryWait;
    while (targets.delivery->stats().pending > 0 && std::chrono::steady_clock::now() < until) {
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  // A channel whose set-up was under way during the first pass may have been added since.
  if (targets.relay) ended += co_await end_open_sessions(*targets.relay);
  std::size_t waiting = 0;
  if (targets.delivery) {
    targets.delivery->stop();
    // Records waiting in memory (the spool could not be used) do not outlive the process.
    const auto stats = targets.delivery->stats();
    waiting = stats.pending - stats.in_memory;
  }
  MCE_LOG_INFO(Category::BaseWebtransport,
               "[BASE WEBTRANSPORT] [{}] Stopped: {} open session(s) ended, {} session-log "
               "record(s) kept in the spool for the next start",
               ended, waiting);
  end_process(status);
}

// Takes in the sessions of one server, on its loop, until a stop: a detached per-connection task
// each, on the same loop.
asio::awaitable<void> accept_sessions(mce::webtransport::Server& server,
                                      const mce::relay::RelayObjects& relay,
                                      const StopTargets& targets) {
  const auto loop = co_await asio::this_coro::executor;
  for (;;) {
    auto incoming = co_await server.accept();
    if (!incoming && targets.stopping) {
      // The stop ends the process; the server must live until then.
      asio::steady_timer park(loop, std::chrono::steady_clock::time_point::max());
      asio::error_code ec;
      co_await park.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!incoming) throw std::runtime_error(incoming.message());
    mce::relay::spawn_detached(loop,
                               mce::relay::handle_incoming_session(std::move(*incoming), relay));
  }
}

// The service run's start-up sequence; it never ends by itself.
asio::awaitable<void> service_run(mce::Runtime& runtime, StopTargets& targets) {
  const mce::services::ServiceTiming timing = mce::services::service_timing_from_environment();

  // ---- The operator's metrics listener, when configured, and the health socket: both from the
  // ---- start, so that an edge still waiting for its registration says so. Neither ever stops
  // ---- the relay: a setting or an address that cannot be used is logged and the edge serves
  // ---- without it.
  const mce::monitoring::MonitoringSettings monitoring =
      mce::monitoring::load_monitoring_settings("mossyconduit-edge.yaml");
  for (const auto& problem : monitoring.problems) {
    MCE_LOG_ERROR(Category::BaseWebtransport, "[BASE WEBTRANSPORT] [{}] Configuration: {}",
                  problem);
  }
  mce::monitoring::ReadinessPolicy readiness;
  readiness.refresh_period =
      std::chrono::duration_cast<std::chrono::seconds>(timing.refresh.cycle_period);
  if (readiness.refresh_period.count() < 1) readiness.refresh_period = std::chrono::seconds(1);
  readiness.certificate_margin_days = monitoring.certificate_margin_days;
  mce::metrics::edge().authorizations_refresh_period_seconds.set(readiness.refresh_period.count());
  std::unique_ptr<mce::monitoring::MetricsServer> metrics_server;
  if (monitoring.metrics_listen) {
    auto started = mce::monitoring::MetricsServer::start(*monitoring.metrics_listen, MC_VERSION,
                                                         runtime.network.get_executor(), readiness);
    if (started) {
      metrics_server = std::move(*started);
      MCE_LOG_INFO(Category::BaseWebtransport,
                   "[BASE WEBTRANSPORT] [{}] Metrics listening on http://{}/metrics",
                   monitoring.metrics_listen->text());
    } else {
      MCE_LOG_ERROR(Category::BaseWebtransport,
                    "[BASE WEBTRANSPORT] [{}] Metrics listener not started, serving without "
                    "metrics: {}",
                    started.message());
    }
  }
  mce::relay::spawn_detached(runtime.network.get_executor(),
                             mce::monitoring::start_health_socket(readiness));

  mce::EdgeRegistrationManager record = co_await wait_for_registration(runtime);
  MCE_LOG_DEBUG(Category::BaseWebtransport,
                "[BASE WEBTRANSPORT] [{}] Registration found for edge {}", *record.edge_uuid());
  mce::metrics::edge().registered.set(1);
  if (const auto pem = record.edge_cert_pem()) {
    // A certificate that cannot be read shows as unknown; serving it fails further on, loudly.
    if (auto not_after = mce::auth::certificate_not_after(*pem); not_after && *not_after) {
      mce::metrics::edge().certificate_expiry_time.set(**not_after);
    }
  }

  // ---- Steps 2 to 8: the Authorization Manager. Endpoint and edge UUID from the record, the two
  // ---- authenticated HTTP clients, the session-log context, the first token and the initial load
  // ---- with cache fallback. All of it blocks (key decryption, HTTPS, files): on the pool. Only a
  // ---- record that cannot serve stops start-up here; an unreachable server never does.
  auto auth_manager = co_await mce::run_blocking(
      runtime.blocking, [&record] { return mce::auth::start_auth_manager(record); });
  if (!auth_manager) throw std::runtime_error(auth_manager.message());

  // ---- Step 9: the channel authorization map, filled from the initial load.
  const mce::services::EdgeSettings settings =
      mce::services::load_edge_settings("mossyconduit-edge.yaml");
  mce::ChannelMapper channel_mapper;
  channel_mapper.print_only_changes(settings.print_only_authorization_changes);
  channel_mapper.update_authorizations(auth_manager->initial.channel_authorizations);

  // ---- Step 10: the periodic refresh, on the network loop; its cycles run on the pool.
  // New credentials are applied by a restart; it is a graceful stop like any other, with status 0
  // so that the supervisor starts the edge again at once.
  mce::auth::RefreshEnvironment refresh_env;
  refresh_env.restart = [&runtime, &targets] {
    asio::post(runtime.network, [&runtime, &targets] {
      mce::relay::spawn_detached(runtime.network.get_executor(),
                                 graceful_stop(targets, 0, "edge restarting"));
    });
    // The refresh must not go on in a process that is ending.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  };
  mce::relay::spawn_detached(
      runtime.network.get_executor(),
      mce::auth::periodic_refresh(runtime.blocking, auth_manager->endpoint, auth_manager->edge_uuid,
                                  auth_manager->client, channel_mapper, auth_manager->token_holder,
                                  timing.refresh, refresh_env));

  // ---- Step 11: the relay's shared objects, empty; session-log records go through the spool.
  mce::relay::RelayObjects relay;
  relay.channel_mapper = channel_mapper;
  relay.end_admission = std::make_shared<mce::relay::EndAdmission>(settings.end_limits);
  relay.handshake_log = mce::relay::InputLog::create_for_handshakes(
      runtime.network.get_executor(), settings.end_limits.handshake_log_lines_per_second);
  auto delivery = co_await mce::run_blocking(runtime.blocking, [&settings, &timing] {
    return mce::services::start_session_log_delivery(settings, timing.session_log);
  });
  relay.session_log = mce::services::make_session_log_sink(delivery);
  targets.delivery = delivery;
  targets.relay = relay;

  // ---- Step 12: the session reaper.
  mce::relay::spawn_detached(runtime.network.get_executor(),
                             mce::services::session_reaper(relay.connected_ends, relay.session_list,
                                                           relay.session_log, timing.reaper));

  // ---- Step 13: the status socket.
  mce::relay::spawn_detached(
      runtime.network.get_executor(),
      mce::status::start_status_server(relay.session_list, relay.connected_ends));

  if (metrics_server) metrics_server->attach_relay(relay.session_list, relay.connected_ends);

  // ---- Step 14: the listening port: the record's listening_port, else its edge_port, else 4433.
  const std::uint16_t port = record.listening_port().value_or(record.edge_port().value_or(4433));
  MCE_LOG_INFO(Category::BaseWebtransport, "[BASE WEBTRANSPORT] [{}] Listening on port {}", port);

  // ---- Step 15: the WebTransport server from the record (the key is decrypted on the pool). A
  // ---- record that cannot serve or a port that cannot be bound ends start-up here, before any
  // ---- end can connect: the error names what is missing or unusable.
  auto config = co_await mce::run_blocking(runtime.blocking, [&record, port] {
    return mce::webtransport_config::make_server_config(std::move(record), port);
  });
  if (!config) throw std::runtime_error(config.message());
  config->limits = mce::webtransport_config::load_admission_limits(
      "mossyconduit-edge.yaml", {.max_ends = mce::webtransport::default_max_ends()});
  config->quic.max_request_header_bytes = settings.request_header_bytes;
  MCE_LOG_INFO(Category::BaseWebtransport,
               "[BASE WEBTRANSPORT] [{}] Connection limits: MaxEnds {}, MaxPendingSessions {}, "
               "RetryAboveNewPerSecond {}",
               config->limits.max_ends, config->limits.max_pending_sessions,
               config->limits.retry_above_per_second);
  MCE_LOG_INFO(
      Category::BaseWebtransport,
      "[BASE WEBTRANSPORT] [{}] Handshake limits: RetryAboveNewPerSecondPerSource {}, "
      "RetryAboveHalfOpen {}, MaxHandshakesPerTurn {}, HandshakeTimeoutSeconds {}",
      config->limits.retry_above_per_source_per_second, config->limits.retry_above_half_open,
      config->limits.max_handshakes_per_turn,
      std::chrono::duration_cast<std::chrono::seconds>(config->limits.handshake_timeout).count());
  if (monitoring.qlog) {
    auto qlog = mce::webtransport::QlogDirectory::open(*monitoring.qlog);
    if (qlog) {
      config->quic.qlog = *qlog;
      MCE_LOG_INFO(Category::BaseWebtransport,
                   "[BASE WEBTRANSPORT] [{}] qlog traces in {} (at most {} MiB in all)",
                   monitoring.qlog->directory.string(),
                   monitoring.qlog->max_total_bytes / (1024 * 1024));
    } else {
      MCE_LOG_ERROR(Category::BaseWebtransport,
                    "[BASE WEBTRANSPORT] [{}] Serving without qlog traces: {}", qlog.message());
    }
  }
  // ---- The network loops: this thread runs loop 0, each further loop a thread of its own, with
  // ---- a server each on the same port. A connection stays on the loop that took it in.
  const std::size_t loop_count = settings.network_loops.value_or(mce::default_network_loops());
  targets.loops =
      std::make_unique<mce::NetworkLoops>(runtime.network, loop_count, [](std::size_t index) {
        mce::name_network_loop_thread(index);
        mce::metrics::set_network_loop_thread(index);
      });
  MCE_LOG_INFO(Category::BaseWebtransport, "[BASE WEBTRANSPORT] [{}] Network loops: {}",
               loop_count);
  auto servers =
      mce::webtransport::Server::create_group(targets.loops->contexts(), std::move(*config));
  if (!servers) throw std::runtime_error(servers.message());
  for (auto& server : *servers) targets.servers.push_back(server.get());
  mce::metrics::edge().listening.set(1);

  // ---- Step 16: accept sessions until a stop, on every loop; the servers live as long as this
  // ---- task, which is the process.
  for (std::size_t i = 1; i < servers->size(); ++i) {
    asio::co_spawn(targets.loops->loop(i), accept_sessions(*(*servers)[i], relay, targets),
                   [](std::exception_ptr error) {
                     if (!error) return;
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       fmt::print(stderr, "Error: {}\n", e.what());
                     }
                     end_process(1);
                   });
  }
  co_await accept_sessions(*servers->front(), relay, targets);
}

// `check-config [--config FILE]`: the file defaults to the one the edge reads at start, in its
// working directory. Exit status 0 when nothing is wrong, 1 when something is, 2 for a command
// line it does not understand.
int check_config_run(const std::vector<std::string>& args) {
  std::string file = "mossyconduit-edge.yaml";
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--config" && i + 1 < args.size()) {
      file = args[++i];
      continue;
    }
    fmt::print(stderr, "Usage: mossyconduit-edge check-config [--config FILE]\n");
    return 2;
  }
  const auto report = mce::config_check::check_file(file);
  fmt::print("{}", mce::config_check::format_report(report, file));
  std::fflush(stdout);
  return report.problems.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that goes away must cost a failed write, not the process. The hang-up of a terminal
  // and the user signals have no meaning for the edge (a reload is its supervisor's business):
  // none of them may end it without its graceful stop.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGHUP, SIG_IGN);
  std::signal(SIGUSR1, SIG_IGN);
  std::signal(SIGUSR2, SIG_IGN);
  if (argc >= 2 && std::string_view(argv[1]) == "check-config") {
    return check_config_run(std::vector<std::string>(argv, argv + argc));
  }

  std::unique_ptr<mce::Runtime> runtime;
  try {
    runtime = std::make_unique<mce::Runtime>();
  } catch (const std::exception& e) {
    fmt::print(stderr, "Failed building the Runtime: {}\n", e.what());
    return 1;
  }

  if (auto error = install_default_crypto_provider()) {
    fmt::print(stderr, "Failed to install the default crypto provider: {}\n", *error);
    return 1;
  }

  mce::log::load_logging_levels("mossyconduit-edge.yaml");
  // This thread runs the network loop; its CPU time is the loop's busy time in the metrics.
  mce::metrics::set_network_loop_thread();

  const std::vector<std::string> args(argv, argv + argc);
  if (args.size() >= 2 && args[1] == "init") return registration_run(args);
  if (args.size() >= 2 && args[1] == "version") {
    fmt::print("mossyconduit-edge version {}\n", MC_VERSION);
    // Other arguments after "version" are ignored, as they always were; only --verbose asks
    // for more.
    for (std::size_t i = 2; i < args.size(); ++i) {
      if (args[i] == "--verbose") {
        fmt::print("{}", mce::verbose_version_lines());
        break;
      }
    }
    return 0;
  }

  // The service run. A failure that makes serving impossible ends the process from inside the
  // start-up sequence; anything escaping it is reported here.
  // A stop from the supervisor (SIGTERM) or the terminal (SIGINT) is graceful at every stage of
  // the service run.
  StopTargets targets;
  asio::signal_set signals(runtime->network, SIGTERM, SIGINT);
  signals.async_wait([&](const asio::error_code& ec, int signal) {
    if (ec) return;
    mce::relay::spawn_detached(
        runtime->network.get_executor(),
        graceful_stop(targets, 0, signal == SIGTERM ? "edge stopping" : "edge interrupted"));
  });

  int status = 0;
  asio::co_spawn(runtime->network, service_run(*runtime, targets), [&](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      fmt::print(stderr, "Error: {}\n", e.what());
    }
    status = 1;
    runtime->network.stop();
  });
  runtime->network.run();
  runtime->blocking.stop();
  runtime->blocking.join();
  return status;
}
