#include "monitoring/metrics_server.h"

#include <fmt/format.h>
#include <httplib.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <future>
#include <mutex>
#include <thread>

#include "metrics/edge_metrics.h"
#include "metrics/text_format.h"

namespace mce::monitoring {

// The relay's registries, once start-up created them; read by the scrape thread.
struct MetricsServer::Relay {
  std::mutex mutex;
  std::shared_ptr<relay::SessionList> session_list;
  std::shared_ptr<relay::ConnectedEnds> connected_ends;
};

namespace {

// How long a scrape waits for the network loop to count ends and sessions; a loop that is this
// busy still gets every other metric exported. /healthz waits as long for its probe.
constexpr auto kRelayCountWait = std::chrono::seconds(2);

constexpr const char* kJsonContentType = "application/json";

std::optional<metrics::RelayCounts> read_relay_counts(
    asio::any_io_executor network, std::shared_ptr<relay::SessionList> session_list,
    std::shared_ptr<relay::ConnectedEnds> connected_ends) {
  if (!session_list || !connected_ends) return std::nullopt;
  auto promise = std::make_shared<std::promise<metrics::RelayCounts>>();
  auto future = promise->get_future();
  asio::co_spawn(
      network,
      [promise, session_list, connected_ends]() -> asio::awaitable<void> {
        metrics::RelayCounts counts;
        counts.active_sessions = co_await session_list->session_count();
        counts.connected_ends = co_await connected_ends->end_count();
        promise->set_value(counts);
      },
      asio::detached);
  if (future.wait_for(kRelayCountWait) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// Whether the network loop ran a posted probe in time.
bool network_loop_answers(asio::any_io_executor network) {
  auto promise = std::make_shared<std::promise<void>>();
  auto future = promise->get_future();
  asio::post(network, [promise] { promise->set_value(); });
  return future.wait_for(kRelayCountWait) == std::future_status::ready;
}

std::int64_t now_seconds() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace

Result<std::unique_ptr<MetricsServer>> MetricsServer::start(
    const ListenAddress& address, std::string version, asio::any_io_executor network,
    std::shared_ptr<relay::SessionList> session_list,
    std::shared_ptr<relay::ConnectedEnds> connected_ends) {
  auto server = start(address, std::move(version), std::move(network));
  if (server) (*server)->attach_relay(std::move(session_list), std::move(connected_ends));
  return server;
}

void MetricsServer::attach_relay(std::shared_ptr<relay::SessionList> session_list,
                                 std::shared_ptr<relay::ConnectedEnds> connected_ends) {
  std::lock_guard lock(relay_->mutex);
  relay_->session_list = std::move(session_list);
  relay_->connected_ends = std::move(connected_ends);
}

Result<std::unique_ptr<MetricsServer>> MetricsServer::start(const ListenAddress& address,
                                                            std::string version,
                                                            asio::any_io_executor network,
                                                            ReadinessPolicy policy) {
  std::unique_ptr<MetricsServer> self(new MetricsServer());
  self->relay_ = std::make_shared<Relay>();
  self->server_ = std::make_unique<httplib::Server>();
  httplib::Server& server = *self->server_;
  // One worker: scrapes are rare and small, and the listener must not compete with the relay.
  server.new_task_queue = [] { return new httplib::ThreadPool(1); };
  server.set_read_timeout(5, 0);
  server.set_write_timeout(5, 0);
  server.set_keep_alive_max_count(100);
  server.set_payload_max_length(64 * 1024);

  server.Get("/metrics", [version, network, relay = self->relay_](const httplib::Request&,
                                                                  httplib::Response& response) {
    std::shared_ptr<relay::SessionList> session_list;
    std::shared_ptr<relay::ConnectedEnds> connected_ends;
    {
      std::lock_guard lock(relay->mutex);
      session_list = relay->session_list;
      connected_ends = relay->connected_ends;
    }
    const auto counts = read_relay_counts(network, session_list, connected_ends);
    response.set_content(metrics::render_edge_metrics(version, counts), metrics::kTextContentType);
  });
  server.Get("/healthz", [network](const httplib::Request&, httplib::Response& response) {
    if (network_loop_answers(network)) {
      response.set_content(R"({"healthy":true,"reasons":[]})", kJsonContentType);
      return;
    }
    response.status = 503;
    response.set_content(fmt::format(R"({{"healthy":false,"reasons":["the network loop did not )"
                                     R"(run a probe within {} s"]}})",
                                     kRelayCountWait.count()),
                         kJsonContentType);
  });
  server.Get("/readyz", [policy](const httplib::Request&, httplib::Response& response) {
    const Readiness readiness =
        evaluate_readiness(readiness_inputs_from_metrics(), policy, now_seconds());
    response.status = readiness.ready ? 200 : 503;
    response.set_content(readiness_json(readiness), kJsonContentType);
  });
  server.Get("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(
        "MossyConduit Edge: metrics at /metrics, liveness at /healthz, readiness at /readyz\n",
        "text/plain");
  });

  errno = 0;
  if (!server.bind_to_port(address.host, address.port)) {
    const int error = errno;
    return make_error(fmt::format("cannot listen on {}: {}", address.text(),
                                  error != 0 ? std::strerror(error) : "bind failed"));
  }
  self->port_ = address.port;
  auto listening_ended = std::make_shared<std::atomic<bool>>(false);
  self->thread_ = std::thread([&server, listening_ended] {
    server.listen_after_bind();
    listening_ended->store(true);
  });
  // stop() is a no-op until the listening loop runs; waiting for it here means a server destroyed
  // right after starting still stops instead of leaving its thread listening for ever.
  while (!server.is_running() && !listening_ended->load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return self;
}

MetricsServer::~MetricsServer() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace mce::monitoring
