// mossyconduit-edge: the relay node. One executable, three runs chosen by the first argument:
//   version   print the version and end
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
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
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
#include <vector>

#include "auth_manager/periodic_refresh.h"
#include "auth_manager/registration.h"
#include "auth_manager/startup.h"
#include "common/runtime.h"
#include "debug_logging/debug_logging.h"
#include "metrics/edge_metrics.h"
#include "monitoring/metrics_server.h"
#include "monitoring/monitoring_config.h"
#include "registration/registration_manager.h"
#include "registration/registration_options.h"
#include "relay/channel_mapper.h"
#include "relay/connection.h"
#include "relay/relay_state.h"
#include "relay/spawn.h"
#include "relay_services/edge_settings.h"
#include "relay_services/service_timing.h"
#include "relay_services/session_log.h"
#include "relay_services/session_reaper.h"
#include "status/status_server.h"
#include "webtransport/qlog_writer.h"
#include "webtransport/server.h"
#include "webtransport/server_config.h"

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
  params.protection_code = options.protection_code;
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

// The service run's start-up sequence; it never ends by itself.
asio::awaitable<void> service_run(mce::Runtime& runtime) {
  mce::EdgeRegistrationManager record = co_await wait_for_registration(runtime);
  MCE_LOG_DEBUG(Category::BaseWebtransport,
                "[BASE WEBTRANSPORT] [{}] Registration found for edge {}", *record.edge_uuid());

  // ---- Steps 2 to 8: the Authorization Manager. Endpoint and edge UUID from the record, the two
  // ---- authenticated HTTP clients, the session-log context, the first token and the initial load
  // ---- with cache fallback. All of it blocks (key decryption, HTTPS, files): on the pool. Only a
  // ---- record that cannot serve stops start-up here; an unreachable server never does.
  auto auth_manager = co_await mce::run_blocking(
      runtime.blocking, [&record] { return mce::auth::start_auth_manager(record); });
  if (!auth_manager) throw std::runtime_error(auth_manager.message());

  // ---- Step 9: the channel authorization map, filled from the initial load.
  mce::ChannelMapper channel_mapper;
  channel_mapper.update_authorizations(auth_manager->initial.channel_authorizations);

  // ---- Step 10: the periodic refresh, on the network loop; its cycles run on the pool.
  const mce::services::ServiceTiming timing = mce::services::service_timing_from_environment();
  mce::relay::spawn_detached(
      runtime.network.get_executor(),
      mce::auth::periodic_refresh(runtime.blocking, auth_manager->endpoint, auth_manager->edge_uuid,
                                  auth_manager->client, channel_mapper, auth_manager->token_holder,
                                  timing.refresh));

  // ---- Step 11: the relay's shared objects, empty; session-log records go through the spool.
  mce::relay::RelayObjects relay;
  relay.channel_mapper = channel_mapper;
  const mce::services::EdgeSettings settings =
      mce::services::load_edge_settings("mossyconduit-edge.yaml");
  relay.end_admission = std::make_shared<mce::relay::EndAdmission>(settings.end_limits);
  auto delivery = co_await mce::run_blocking(runtime.blocking, [&settings] {
    return mce::services::start_session_log_delivery(settings.spool_max_bytes);
  });
  relay.session_log = mce::services::make_session_log_sink(delivery);

  // ---- Step 12: the session reaper.
  mce::relay::spawn_detached(runtime.network.get_executor(),
                             mce::services::session_reaper(relay.connected_ends, relay.session_list,
                                                           relay.session_log, timing.reaper));

  // ---- Step 13: the status socket.
  mce::relay::spawn_detached(
      runtime.network.get_executor(),
      mce::status::start_status_server(relay.session_list, relay.connected_ends));

  // ---- The operator's metrics listener, when configured. It never stops the relay: a setting or
  // ---- an address that cannot be used is logged and the edge serves without it.
  const mce::monitoring::MonitoringSettings monitoring =
      mce::monitoring::load_monitoring_settings("mossyconduit-edge.yaml");
  for (const auto& problem : monitoring.problems) {
    MCE_LOG_ERROR(Category::BaseWebtransport, "[BASE WEBTRANSPORT] [{}] Configuration: {}",
                  problem);
  }
  std::unique_ptr<mce::monitoring::MetricsServer> metrics_server;
  if (monitoring.metrics_listen) {
    auto started = mce::monitoring::MetricsServer::start(*monitoring.metrics_listen, MC_VERSION,
                                                         runtime.network.get_executor(),
                                                         relay.session_list, relay.connected_ends);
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

  // ---- Step 14: the listening port: the record's listening_port, else its edge_port, else 4433.
  const std::uint16_t port = record.listening_port().value_or(record.edge_port().value_or(4433));
  MCE_LOG_INFO(Category::BaseWebtransport, "[BASE WEBTRANSPORT] [{}] Listening on port {}", port);

  // ---- Step 15: the WebTransport server from the record (the key is decrypted on the pool). A
  // ---- record that cannot serve or a port that cannot be bound ends start-up here, before any
  // ---- end can connect: the error names what is missing or unusable.
  auto config = co_await mce::run_blocking(runtime.blocking, [&record, port] {
    return mce::webtransport::make_server_config(std::move(record), port);
  });
  if (!config) throw std::runtime_error(config.message());
  config->limits = mce::webtransport::load_admission_limits(
      "mossyconduit-edge.yaml", {.max_ends = mce::webtransport::default_max_ends()});
  MCE_LOG_INFO(Category::BaseWebtransport,
               "[BASE WEBTRANSPORT] [{}] Connection limits: MaxEnds {}, MaxPendingSessions {}, "
               "RetryAboveNewPerSecond {}",
               config->limits.max_ends, config->limits.max_pending_sessions,
               config->limits.retry_above_per_second);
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
  auto server = mce::webtransport::Server::create(runtime.network, std::move(*config));
  if (!server) throw std::runtime_error(server.message());

  // ---- Step 16: accept sessions for ever, one detached per-connection task each.
  for (;;) {
    auto incoming = co_await (*server)->accept();
    if (!incoming) throw std::runtime_error(incoming.message());
    mce::relay::spawn_detached(runtime.network.get_executor(),
                               mce::relay::handle_incoming_session(std::move(*incoming), relay));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that goes away must cost a failed write, not the process.
  std::signal(SIGPIPE, SIG_IGN);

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
    return 0;
  }

  // The service run. A failure that makes serving impossible ends the process from inside the
  // start-up sequence; anything escaping it is reported here.
  int status = 0;
  asio::co_spawn(runtime->network, service_run(*runtime), [&](std::exception_ptr error) {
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
