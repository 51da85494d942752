#pragma once
// The metrics listener: HTTP on the configured address, `GET /metrics` answers with every metric
// in the Prometheus text format. It runs on a thread of its own (cpp-httplib with one worker), so
// a scrape never runs on the network loop; only the counts of connected ends and active sessions
// are read there, as one short task per scrape.

#include <asio/any_io_executor.hpp>
#include <memory>
#include <string>
#include <thread>

#include "common/result.h"
#include "monitoring/monitoring_config.h"
#include "relay/relay_state.h"

namespace httplib {
class Server;
}

namespace mce::monitoring {

class MetricsServer {
 public:
  // Binds the address and starts serving. A failure (address not available, port in use) is an
  // error the caller logs; the edge serves without metrics then.
  static Result<std::unique_ptr<MetricsServer>> start(
      const ListenAddress& address, std::string version, asio::any_io_executor network,
      std::shared_ptr<relay::SessionList> session_list,
      std::shared_ptr<relay::ConnectedEnds> connected_ends);

  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // The port actually bound (the configured one).
  std::uint16_t port() const { return port_; }

 private:
  MetricsServer() = default;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

}  // namespace mce::monitoring
