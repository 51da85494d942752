#include "monitoring/metrics_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <ctime>
#include <future>
#include <string>
#include <thread>

#include "metrics/edge_metrics.h"

namespace mce::monitoring {
namespace {

// A loopback port nobody listens on right now, with the socket that held it.
struct FreePort {
  int fd = -1;
  std::uint16_t port = 0;
  FreePort(bool keep_listening) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (keep_listening) {
      listen(fd, 1);
    } else {
      close(fd);
      fd = -1;
    }
  }
  ~FreePort() {
    if (fd >= 0) close(fd);
  }
};

// One HTTP/1.0 GET over a plain socket; the whole answer, headers included.
std::string http_get(std::uint16_t port, const std::string& path) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "";
  }
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: x\r\n\r\n";
  (void)write(fd, request.data(), request.size());
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
    answer.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return answer;
}

class MetricsServerTest : public ::testing::Test {
 protected:
  asio::io_context network;
  asio::executor_work_guard<asio::io_context::executor_type> work{network.get_executor()};
  std::thread loop{[this] { network.run(); }};
  std::shared_ptr<relay::SessionList> sessions = std::make_shared<relay::SessionList>();
  std::shared_ptr<relay::ConnectedEnds> ends = std::make_shared<relay::ConnectedEnds>();

  ~MetricsServerTest() override {
    work.reset();
    network.stop();
    loop.join();
  }
};

TEST_F(MetricsServerTest, ServesTheExpositionWithTheRelayCounts) {
  FreePort free(false);
  auto server = MetricsServer::start({"127.0.0.1", free.port}, "1.2.3", network.get_executor(),
                                     sessions, ends);
  ASSERT_TRUE(server) << server.message();
  metrics::edge().channels_opened.inc();

  const std::string answer = http_get(free.port, "/metrics");
  EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\nmossyconduit_edge_build_info{version=\"1.2.3\"} 1\n"),
            std::string::npos);
  EXPECT_NE(answer.find("\nmossyconduit_edge_connected_ends 0\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\nmossyconduit_edge_active_sessions 0\n"), std::string::npos);
  EXPECT_NE(http_get(free.port, "/nothing").find("HTTP/1.1 404"), std::string::npos);
}

TEST_F(MetricsServerTest, APortInUseIsAnErrorNamingTheAddress) {
  FreePort taken(true);
  auto server =
      MetricsServer::start({"127.0.0.1", taken.port}, "1", network.get_executor(), sessions, ends);
  ASSERT_FALSE(server);
  EXPECT_NE(server.message().find("127.0.0.1:" + std::to_string(taken.port)), std::string::npos);
  EXPECT_NE(server.message().find("Address already in use"), std::string::npos) << server.message();
}

TEST_F(MetricsServerTest, StopsPromptlyWhenDestroyed) {
  FreePort free(false);
  auto server =
      MetricsServer::start({"127.0.0.1", free.port}, "1", network.get_executor(), sessions, ends);
  ASSERT_TRUE(server);
  server->reset();
  EXPECT_EQ(http_get(free.port, "/metrics"), "");
}

// The body after the headers.
std::string body_of(const std::string& answer) {
  const auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

TEST_F(MetricsServerTest, HealthzAnswersWhetherTheNetworkLoopRuns) {
  FreePort free(false);
  auto server = MetricsServer::start({"127.0.0.1", free.port}, "1", network.get_executor());
  ASSERT_TRUE(server) << server.message();
  const std::string running = http_get(free.port, "/healthz");
  EXPECT_NE(running.find("HTTP/1.1 200"), std::string::npos) << running;
  EXPECT_EQ(body_of(running), R"({"healthy":true,"reasons":[]})");

  // A loop stuck in one handler runs no probe.
  std::promise<void> release;
  asio::post(network, [f = release.get_future().share()] { f.wait(); });
  const std::string stuck = http_get(free.port, "/healthz");
  release.set_value();
  EXPECT_NE(stuck.find("HTTP/1.1 503"), std::string::npos) << stuck;
  EXPECT_EQ(body_of(stuck),
            R"({"healthy":false,"reasons":["the network loop did not run a probe within 2 s"]})");
}

TEST_F(MetricsServerTest, ReadyzIs503WithReasonsUntilTheEdgeIsReadyThen200) {
  FreePort free(false);
  auto& m = metrics::edge();
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  m.registered.set(1);
  m.listening.set(0);
  m.authorizations_refresh_time.set(now);
  m.certificate_expiry_time.set(now + 100 * 86'400);
  m.session_log_backlog_max_bytes.set(0);
  auto server = MetricsServer::start({"127.0.0.1", free.port}, "1", network.get_executor(),
                                     ReadinessPolicy{std::chrono::seconds(60), 7});
  ASSERT_TRUE(server) << server.message();
  const std::string starting = http_get(free.port, "/readyz");
  EXPECT_NE(starting.find("HTTP/1.1 503"), std::string::npos) << starting;
  EXPECT_NE(starting.find("Content-Type: application/json"), std::string::npos) << starting;
  EXPECT_NE(
      body_of(starting).find(R"x("reasons":["not listening for ends (starting or stopping)"])x"),
      std::string::npos)
      << starting;

  m.listening.set(1);
  const std::string ready = http_get(free.port, "/readyz");
  EXPECT_NE(ready.find("HTTP/1.1 200"), std::string::npos) << ready;
  EXPECT_NE(body_of(ready).find(R"({"ready":true,)"), std::string::npos) << ready;
  m.registered.set(0);
  m.listening.set(0);
}

TEST_F(MetricsServerTest, RelayCountsAppearOnceTheRelayIsAttached) {
  FreePort free(false);
  auto server = MetricsServer::start({"127.0.0.1", free.port}, "1", network.get_executor());
  ASSERT_TRUE(server) << server.message();
  const std::string before = http_get(free.port, "/metrics");
  EXPECT_NE(before.find("mossyconduit_edge_build_info"), std::string::npos);
  EXPECT_EQ(before.find("mossyconduit_edge_connected_ends"), std::string::npos);
  (*server)->attach_relay(sessions, ends);
  EXPECT_NE(http_get(free.port, "/metrics").find("\nmossyconduit_edge_connected_ends 0\n"),
            std::string::npos);
}

}  // namespace
}  // namespace mce::monitoring
