#pragma once
// The metrics listener: HTTP on the configured address.
//   GET /metrics  every metric in the Prometheus text format
//   GET /healthz  200 {"healthy":true} when the network loop runs a posted probe within two
//                 seconds, else 503 with the reason: a wedged loop serves no end
//   GET /readyz   200 or 503 with the readiness document (readiness.h): whether the edge should
//                 be given ends, and the reasons when not
// It runs on a thread of its own (cpp-httplib with one worker), so a scrape never runs on the
// network loop; only the counts of connected ends and active sessions are read there, as one short
// task per scrape. It starts before the relay exists, so that an edge still waiting for its
// registration answers /readyz with the reason; the relay's registries are attached once created.

#include <asio/any_io_executor.hpp>
#include <memory>
#include <string>
#include <thread>

#include "common/result.h"
#include "monitoring/monitoring_config.h"
#include "monitoring/readiness.h"
#include "relay/relay_state.h"

namespace httplib {
class Server;
}

namespace mce::monitoring {

class MetricsServer {
 public:
  // Binds the address and starts serving. A failure (address not available, port in use) is an
  // error the caller logs; the edge serves without metrics then.
  static Result<std::unique_ptr<MetricsServer>> start(const ListenAddress& address,
                                                      std::string version,
                                                      asio::any_io_executor network,
                                                      ReadinessPolicy policy = {});
  // The same, with the relay's registries attached at once.
  static Result<std::unique_ptr<MetricsServer>> start(
      const ListenAddress& address, std::string version, asio::any_io_executor network,
      std::shared_ptr<relay::SessionList> session_list,
      std::shared_ptr<relay::ConnectedEnds> connected_ends);

  // From now on scrapes count the ends and sessions of these registries.
  void attach_relay(std::shared_ptr<relay::SessionList> session_list,
                    std::shared_ptr<relay::ConnectedEnds> connected_ends);

  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // The port actually bound (the configured one).
  std::uint16_t port() const { return port_; }

 private:
  MetricsServer() = default;
  struct Relay;
  std::shared_ptr<Relay> relay_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

}  // namespace mce::monitoring
