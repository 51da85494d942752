#include "status/status_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "log_capture.h"
#include "test_util.h"

namespace mce::status {
namespace {

using namespace std::chrono_literals;

// A blocking client on its own thread, as the utility is: connect, optionally send, read to EOF.
// Returns the bytes read, or "ERROR <errno>" when reading failed (a reset, for example).
std::string fetch(const std::filesystem::path& path, const std::string& send_first = {}) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "CONNECT FAILED";
  }
  if (!send_first.empty()) (void)::write(fd, send_first.data(), send_first.size());
  // Give the edge time to answer and close before reading, so unread data would show as a reset.
  std::this_thread::sleep_for(100ms);
  std::string out;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      out = "ERROR " + std::to_string(errno);
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

class StatusServerTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mce_status_XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Runs the loop while `f` runs on another thread, and returns its result.
  template <typename F>
  auto while_serving(F f) {
    auto result = std::async(std::launch::async, f);
    while (result.wait_for(0ms) != std::future_status::ready) test::settle(io, 10ms);
    return result.get();
  }

  relay::ChannelSession session() { return relay::ChannelSession{}; }

  asio::io_context io;
  std::filesystem::path dir;
  std::shared_ptr<relay::SessionList> sessions = std::make_shared<relay::SessionList>();
  std::shared_ptr<relay::ConnectedEnds> ends = std::make_shared<relay::ConnectedEnds>();
};

TEST_F(StatusServerTest, DocumentCountsSessionsAndEnds) {
  EXPECT_EQ(test::run(io, build_ipc_status(*sessions, *ends)),
            R"({"active_sessions":0,"connected_ends":0})");
  for (int i = 0; i < 3; ++i) test::run(io, sessions->add_session(session()));
  test::run(io, ends->register_end("a", nullptr, nullptr));
  test::run(io, ends->register_end("b", nullptr, nullptr));
  test::run(io, ends->register_end("a", nullptr, nullptr));  // replaces, still two ends
  EXPECT_EQ(test::run(io, build_ipc_status(*sessions, *ends)),
            R"({"active_sessions":3,"connected_ends":2})");
}

TEST_F(StatusServerTest, ServesEveryClientAFreshDocumentAndReplacesAStaleSocketFile) {
  const auto path = dir / "edge.sock";
  std::ofstream(path) << "stale";
  test::LogCapture capture;
  asio::co_spawn(io, start_status_server(sessions, ends, path), asio::detached);
  test::settle(io);
  EXPECT_EQ(capture.count("[BASE WEBTRANSPORT] [INFO] Status server listening on " + path.string()),
            1);

  EXPECT_EQ(while_serving([&] { return fetch(path); }),
            R"({"active_sessions":0,"connected_ends":0})");
  test::run(io, sessions->add_session(session()));
  // A client that talks first gets the same document and a clean end of file; two at once each
  // get a whole document.
  EXPECT_EQ(while_serving([&] { return fetch(path, "hello edge\n"); }),
            R"({"active_sessions":1,"connected_ends":0})");
  auto both = while_serving([&] {
    auto other = std::async(std::launch::async, [&] { return fetch(path); });
    auto mine = fetch(path);
    return std::make_pair(mine, other.get());
  });
  EXPECT_EQ(both.first, R"({"active_sessions":1,"connected_ends":0})");
  EXPECT_EQ(both.second, R"({"active_sessions":1,"connected_ends":0})");
  EXPECT_EQ(capture.count("ERROR"), 0);
  io.stop();
}

TEST_F(StatusServerTest, BindFailureIsLoggedOnceAndEndsTheTask) {
  const auto path = dir / "missing-run-dir" / "edge.sock";
  test::LogCapture capture;
  test::run(io, start_status_server(sessions, ends, path));  // returns: nothing to serve
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[BASE WEBTRANSPORT] [ERROR] Failed to bind status socket " + path.string() +
                          ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace mce::status
