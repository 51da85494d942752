#include "monitoring/metrics_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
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

}  // namespace
}  // namespace mce::monitoring
