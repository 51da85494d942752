/*
 * Checks the steps behind status reporting, from single words and counters up to the finished JSON
 * document. Most tests hand plain values to the function under test. The fetch tests instead
 * connect to a small server that runs on its own thread behind a real Unix socket and sends a
 * prepared reply. The last test combines fetched results, good and failed, into the document that
 * scripts read.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "daemon_control.h"
#include "handlers.h"

namespace mcu {
namespace {

TEST(ActiveState, MapsSystemctlWords) {
  EXPECT_EQ(map_active_state("active"), "running");
  EXPECT_EQ(map_active_state("inactive"), "stopped");
  EXPECT_EQ(map_active_state("failed"), "stopped");
  // States in transition count as neither running nor stopped, and the match is exact: "Active"
  // with a capital is unknown too.
  for (const char* other : {"activating", "deactivating", "reloading", "", "Active", "unknown"}) {
    EXPECT_EQ(map_active_state(other), "unknown") << other;
  }
}

TEST(StatusCount, TakesOnlyNonNegativeIntegers) {
  using nlohmann::json;
  struct Case {
    const char* document;
    std::uint64_t sessions;
  };
  // A missing key, a wrong type or a document that is not an object gives 0 and no error. The
  // value 18446744073709551616 is one more than 64 bits hold; the JSON library reads it as
  // floating point, like 3.0, and so it counts as 0 as well.
  const Case cases[] = {
      {R"({"active_sessions":3,"connected_ends":2})", 3},
      {R"({"active_sessions":18446744073709551615})", 18446744073709551615ull},
      {R"({"active_sessions":18446744073709551616})", 0},  // beyond 64 bits
      {R"({"active_sessions":-1})", 0},
      {R"({"active_sessions":2.5})", 0},
      {R"({"active_sessions":3.0})", 0},
      {R"({"active_sessions":"3"})", 0},
      {R"({"active_sessions":null})", 0},
      {R"({"active_sessions":true})", 0},
      {R"({})", 0},
      {R"([3,2])", 0},
      {R"(null)", 0},
      {R"(7)", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_count(json::parse(c.document), "active_sessions"), c.sessions) << c.document;
  }
  EXPECT_EQ(
      status_count(json::parse(R"({"active_sessions":3,"connected_ends":2})"), "connected_ends"),
      2u);
}

TEST(RegistrationEnvironment, CarriesTheCodeOnlyWhenGiven) {
  // The stale code must go, or the child could see two values for one name. The entry ending in
  // `_X` must stay, which shows that the whole name up to "=" is compared and not just its
  // beginning.
  const std::vector<std::string> inherited{"PATH=/bin", "EDGE_PROTECTION_CODE=stale",
                                           "EDGE_PROTECTION_CODE_X=keep"};
  EXPECT_EQ(registration_environment(inherited, "s3cret"),
            (std::vector<std::string>{"PATH=/bin", "EDGE_PROTECTION_CODE_X=keep",
                                      "EDGE_PROTECTION_CODE=s3cret"}));
  // Without a new code the inherited one is still removed, so an old value does not reach the
  // child.
  EXPECT_EQ(registration_environment(inherited, ""),
            (std::vector<std::string>{"PATH=/bin", "EDGE_PROTECTION_CODE_X=keep"}));
}

// A one-connection server on a real Unix socket: sends `reply` (then closes, unless told to
// hold the connection open).
class StatusServer {
 public:
  // The socket is bound and listening before the thread starts, so a client may connect as soon as
  // the constructor returns; the connection waits in the queue until the thread accepts it.
  StatusServer(std::string reply, bool hold_open = false) {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a string literal.
    char dir_template[] = "/tmp/mcu-status-XXXXXX";
    dir_ = ::mkdtemp(dir_template);
    path_ = dir_ + "/s.sock";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Leaves the last byte of the zeroed array alone, so the path stays terminated.
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    thread_ = std::thread([this, reply = std::move(reply), hold_open] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      if (!reply.empty()) {
        EXPECT_EQ(::write(c, reply.data(), reply.size()), ssize_t(reply.size()));
      }
      if (hold_open) {
        char b;
        // Blocks until the client closes its end, so the client sees neither more data nor an end
        // of the document and has to give up by its own time limit.
        while (::read(c, &b, 1) > 0) {
        }
      }
      ::close(c);
    });
  }
  // The order matters. On Linux the shutdown wakes a thread still waiting in accept, the join
  // waits until it no longer uses `fd_`, and only then is the descriptor closed and the socket
  // file removed, which must precede removing its directory.
  ~StatusServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
  int fd_ = -1;
  // The thread works through `this`, so the server must stay where it was built; this member rules
  // out copying, and the declared destructor suppresses the implicit move.
  std::thread thread_;
};

TEST(FetchStatus, ReadsTheDocumentToTheEnd) {
  StatusServer server(R"({"active_sessions":3,"connected_ends":2})");
  auto doc = fetch_edge_ipc_status(server.path());
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(status_count(doc.value(), "active_sessions"), 3u);
  EXPECT_EQ(status_count(doc.value(), "connected_ends"), 2u);
}

TEST(FetchStatus, ReportsWhatWentWrong) {
  {
    StatusServer server("not json");
    auto doc = fetch_edge_ipc_status(server.path());
    ASSERT_FALSE(doc);
    EXPECT_NE(doc.error().find("parse error"), std::string::npos) << doc.error();
  }
  {
    StatusServer server("");  // closed without a document
    EXPECT_FALSE(fetch_edge_ipc_status(server.path()));
  }
  {
    // One byte over the limit. Blanks alone would also fail to parse, so the expected message
    // shows that the length is what stopped the read.
    StatusServer server(std::string(kStatusDocumentLimit + 1, ' '));
    auto doc = fetch_edge_ipc_status(server.path());
    ASSERT_FALSE(doc);
    EXPECT_NE(doc.error().find("longer than"), std::string::npos) << doc.error();
  }
  {
    StatusServer server(R"({"active_sessions":1)", /*hold_open=*/true);
    // The short limit of 200 ms keeps the test quick, as the server never finishes this reply by
    // itself.
    auto doc = fetch_edge_ipc_status(server.path(), std::chrono::milliseconds(200));
    ASSERT_FALSE(doc);
    EXPECT_NE(doc.error().find("did not finish"), std::string::npos) << doc.error();
  }
  auto missing = fetch_edge_ipc_status("/nonexistent/mcu.sock");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// `status --json` is ready only when the edge answers both sockets and says it is ready; anything
// else is not ready, with a reason a script can show.
TEST(JsonStatus, ReadyOnlyWhenTheEdgeAnswersAndSaysSo) {
  using nlohmann::json;
  using J = Expected<json>;
  // The daemon part is the same in every case, so differences in the result come from the two edge
  // answers alone.
  const DaemonStatus daemon{"running", "details"};
  const J counts = json::parse(R"({"active_sessions":2,"connected_ends":3})");
  const J ready = json::parse(R"({"healthy":true,"ready":true,"checks":{"listening":true},)"
                              R"("reasons":[]})");
  const J not_ready = json::parse(R"({"healthy":true,"ready":false,"checks":{"listening":false},)"
                                  R"("reasons":["not listening for ends yet"]})");
  // Each row pairs an answer of the status socket with one of the health socket. In the row with
  // "yes", `ready` is a string and not a boolean, so the document is refused as a whole and not
  // taken as true.
  const struct Case {
    const char* what;
    J status;
    J health;
    bool ready;
    const char* reason;  // the first reason, or empty
  } cases[] = {
      {"ready", counts, ready, true, ""},
      {"not ready", counts, not_ready, false, "not listening for ends yet"},
      {"edge not running", J::failure("Connection refused (os error 111)"),
       J::failure("Connection refused (os error 111)"), false,
       "health socket unavailable: Connection refused (os error 111)"},
      {"an edge without a health socket", counts,
       J::failure("No such file or directory (os error 2)"), false,
       "health socket unavailable: No such file or directory (os error 2)"},
      {"a document that is not the edge's", counts, json::parse(R"({"ready":"yes"})"), false,
       "health document not understood"},
      {"health answers but the status socket does not", J::failure("x"), ready, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const JsonStatus s = build_json_status(daemon, c.status, c.health);
    EXPECT_EQ(s.ready, c.ready);
    const auto& edge = s.document["edge"];
    // `running` follows the status socket alone, while `ready` needs both. With counts present and
    // no health socket, the edge is running but not ready.
    EXPECT_EQ(edge["running"], c.status.ok());
    EXPECT_EQ(s.document["daemon"]["state"], "running");
    // An empty list does not imply ready: in the last row the health answer is good and brings no
    // reasons, yet the failed status socket keeps `ready` false.
    if (*c.reason == '\0') {
      EXPECT_TRUE(edge["reasons"].empty()) << edge.dump();
    } else {
      ASSERT_FALSE(edge["reasons"].empty());
      EXPECT_EQ(edge["reasons"][0], c.reason);
    }
  }
  const JsonStatus up = build_json_status(daemon, counts, ready);
  // Comparing the dumped text also fixes the order of the keys. "state" comes before "details",
  // which a JSON object with sorted keys would reverse.
  EXPECT_EQ(up.document.dump(),
            R"({"daemon":{"state":"running","details":"details"},"edge":{"running":true,)"
            R"("active_sessions":2,"connected_ends":3,"ready":true,"checks":{"listening":true},)"
            R"("reasons":[]}})");
  // When the status socket fails, its error text appears under `error`, apart from the reasons.
  const JsonStatus down = build_json_status(daemon, J::failure("refused"), ready);
  EXPECT_EQ(down.document["edge"]["error"], "refused");
}

}  // namespace
}  // namespace mcu
