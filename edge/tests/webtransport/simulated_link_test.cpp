// Our client role against our server role over a simulated link with virtual time: the
// connections run on a clock that moves only when nothing else is left to do, jumping to the next
// expiry or datagram. Time-outs of tens of seconds are met in milliseconds, at the same point in
// every run, whatever the load of the machine.

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstring>
#include <deque>
#include <functional>
#include <set>
#include <vector>

#include "metrics/edge_metrics.h"
#include "test_pki.h"
#include "webtransport/client.h"
#include "webtransport/connection.h"
#include "webtransport/server.h"

namespace mce::webtransport {
namespace {

using testing::make_cert;
constexpr Clock::Time kMs = 1'000'000;
constexpr Clock::Time kSecond = 1000 * kMs;

class SimClock final : public Clock {
 public:
  Time now() const override { return now_; }
  bool runs_by_itself() const override { return false; }
  void set(Time t) { now_ = t; }

 private:
  Time now_ = 1000 * kSecond;
};

sockaddr_in address(std::uint8_t last, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(0x0a000000u | last);
  return a;
}

// Two endpoints, one connection each, and the datagrams in flight between them (a fixed one-way
// delay, a rule that may drop them). The server's connection is made from the first Initial,
// as the real server does.
class Link {
 public:
  class Side final : public Endpoint {
   public:
    Side(Link& link, bool server)
        : link_(link), server_(server), expiries_(link.io_, link.clock_) {}
    SendResult send_packets(const ngtcp2_path&, std::uint8_t, const std::uint8_t* data,
                            std::size_t len, std::size_t gso) override {
      for (std::size_t off = 0; off < len; off += gso) {
        link_.check_segment(!server_, data + off, std::min(gso, len - off));
        link_.carry(!server_, data + off, std::min(gso, len - off));
      }
      return SendResult::Ok;
    }
    void wait_writable(std::shared_ptr<Connection>) override {}
    void associate_cid(const ngtcp2_cid& cid, Connection*) override {
      issued.emplace(cid.data, cid.data + cid.datalen);
    }
    void dissociate_cid(const ngtcp2_cid&) override {}
    void connection_finished(Connection*) override { finished = true; }
    void handshake_completed(Connection*) override { handshake_done = true; }
    std::uint8_t* tx_buffer() override { return tx_; }
    ExpiryQueue& expiries() override { return expiries_; }

    std::shared_ptr<Connection> conn;
    // Every connection ID this side's connection has taken as its own, retired ones included.
    std::set<std::vector<std::uint8_t>> issued;
    bool finished = false;
    bool handshake_done = false;

   private:
    Link& link_;
    bool server_;
    ExpiryQueue expiries_;
    std::uint8_t tx_[kTxBufferSize];
  };

  Link(asio::io_context& io, SimClock& clock, std::shared_ptr<TlsContext> server_tls,
       QuicSettings settings)
      : io_(io),
        clock_(clock),
        server_tls_(std::move(server_tls)),
        settings_(std::move(settings)),
        client(*this, false),
        server(*this, true) {
    std::memset(secret_, 7, sizeof(secret_));
  }

  void connect(std::shared_ptr<TlsContext> client_tls) {
    auto c = Connection::create_client(io_, &client, ids_, std::move(client_tls), settings_,
                                       path(false), "localhost", "/", {});
    ASSERT_TRUE(c) << c.message();
    client.conn = *c;
    client.conn->write();
  }

  // A batch is cut into datagrams at the first one's size, as the kernel cuts it. Each piece
  // towards the server must be a whole datagram: it starts with a header naming one of the
  // server connection's IDs (a larger datagram later in a batch would be cut in two, and the
  // second piece starts mid-packet). Not checked before the server has a connection.
  void check_segment(bool to_server, const std::uint8_t* data, std::size_t len) {
    if (!to_server || server.issued.empty()) return;
    ++segments_to_server;
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kConnectionIdLen) != 0 ||
        !server.issued.count(std::vector<std::uint8_t>(vc.dcid, vc.dcid + vc.dcidlen))) {
      ++stray_segments_to_server;
    }
  }
  int segments_to_server = 0;
  int stray_segments_to_server = 0;

  // Datagrams towards the server (to_server) or the client are dropped while this says so.
  std::function<bool(bool to_server)> drop = [](bool) { return false; };

  // Runs the loop until `done` holds or the next thing to happen lies beyond `limit`; the clock
  // then stands at the last thing that happened.
  bool run_until(const std::function<bool()>& done, Clock::Time limit) {
    for (int steps = 0; steps < 1'000'000; ++steps) {
      io_.restart();
      io_.poll();
      if (done()) return true;
      if (deliver_due()) continue;
      Clock::Time next = std::min(client.expiries().next(), server.expiries().next());
      if (!in_flight_.empty()) next = std::min(next, in_flight_.front().due);
      if (next > limit) return false;
      if (next > clock_.now()) clock_.set(next);
      client.expiries().run_due();
      server.expiries().run_due();
    }
    ADD_FAILURE() << "the link never went quiet";
    return false;
  }

 private:
  struct Datagram {
    Clock::Time due;
    bool to_server;
    std::vector<std::uint8_t> bytes;
  };
  static constexpr Clock::Time kOneWay = 10 * kMs;

  ngtcp2_path path(bool server) {
    ngtcp2_path p{};
    p.local.addr = reinterpret_cast<sockaddr*>(server ? &server_addr_ : &client_addr_);
    p.local.addrlen = sizeof(sockaddr_in);
    p.remote.addr = reinterpret_cast<sockaddr*>(server ? &client_addr_ : &server_addr_);
    p.remote.addrlen = sizeof(sockaddr_in);
    return p;
  }

  void carry(bool to_server, const std::uint8_t* data, std::size_t len) {
    if (drop(to_server)) return;
    in_flight_.push_back({clock_.now() + kOneWay, to_server, {data, data + len}});
  }

  bool deliver_due() {
    if (in_flight_.empty() || in_flight_.front().due > clock_.now()) return false;
    Datagram d = std::move(in_flight_.front());
    in_flight_.pop_front();
    Side& to = d.to_server ? server : client;
    const ngtcp2_path p = path(d.to_server);
    if (d.to_server && !server.conn) {
      ngtcp2_pkt_hd hd;
      if (ngtcp2_accept(&hd, d.bytes.data(), d.bytes.size()) != 0) return true;
      auto c = Connection::create_server(io_, &server, ids_, server_tls_, settings_, p, hd, nullptr,
                                         secret_, sizeof(secret_));
      if (!c) {
        ADD_FAILURE() << c.message();
        return true;
      }
      server.conn = *c;
    }
    if (!to.conn || to.finished) return true;
    ngtcp2_pkt_info pi{};
    to.conn->on_datagram(p, pi, d.bytes.data(), d.bytes.size());
    to.conn->write();
    return true;
  }

  asio::io_context& io_;
  SimClock& clock_;
  std::shared_ptr<TlsContext> server_tls_;
  QuicSettings settings_;
  std::uint8_t secret_[32];
  std::shared_ptr<ConnectionIdGenerator> ids_ = std::make_shared<RandomConnectionIds>();
  sockaddr_in client_addr_ = address(1, 50000);
  sockaddr_in server_addr_ = address(2, 443);
  std::deque<Datagram> in_flight_;

 public:
  Side client;
  Side server;
};

class SimulatedLink : public ::testing::Test {
 protected:
  SimulatedLink()
      : ca_(make_cert("ca", nullptr)),
        edge_(make_cert("edge", &ca_, "DNS:localhost,IP:127.0.0.1")),
        end_(make_cert("end", &ca_, "IP:127.0.0.1,DNS:u-1")) {}

  std::unique_ptr<Link> make_link(const QuicSettings& settings) {
    auto server = make_server_config_from_pem(edge_.cert_pem(), edge_.key_pem(), ca_.cert_pem(), 0);
    EXPECT_TRUE(server) << server.message();
    auto link = std::make_unique<Link>(io_, clock_, server->tls, settings);
    auto tls =
        make_client_tls_from_pem(end_.cert_pem(), end_.key_pem(), ca_.cert_pem(), "localhost");
    EXPECT_TRUE(tls) << tls.message();
    link->connect(*tls);
    return link;
  }

  asio::io_context io_;
  SimClock clock_;
  testing::KeyPair ca_, edge_, end_;
};

// Each deadline that ends a connection before it is of use: the server's connection closes at it
// (not before), with its reason, counted under its kind.
TEST_F(SimulatedLink, SetUpDeadlinesCloseTheServerConnectionOnTime) {
  using metrics::HandshakeFailure;
  struct Case {
    const char* name;
    // Given the link: whether a datagram in that direction is lost.
    std::function<bool(Link&, bool to_server)> drop;
    std::chrono::milliseconds deadline;
    const char* reason;
    HandshakeFailure counted;
  };
  const QuicSettings defaults;
  const Case cases[] = {
      // The end's answers to the server's first flight are lost: the handshake never completes.
      {"handshake", [](Link& l, bool to_server) { return to_server && l.server.conn != nullptr; },
       defaults.handshake_timeout, "handshake timed out", HandshakeFailure::HandshakeTimeout},
      // The handshake completes, then everything from the end is lost: no CONNECT arrives.
      {"session", [](Link& l, bool to_server) { return to_server && l.server.handshake_done; },
       defaults.session_setup_timeout, "no WebTransport session request in time",
       HandshakeFailure::SessionTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = make_link(defaults);
    Link& l = *link;
    l.drop = [&](bool to_server) { return c.drop(l, to_server); };
    const Clock::Time start = clock_.now();
    const Clock::Time deadline =
        start + static_cast<Clock::Time>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(c.deadline).count());
    const std::uint64_t counted_before = metrics::edge().handshakes_failed[c.counted].value();

    auto closed = [&] { return l.server.conn && l.server.conn->is_closed(); };
    EXPECT_FALSE(l.run_until(closed, deadline - kSecond)) << "closed before its deadline";
    ASSERT_TRUE(l.server.conn);
    EXPECT_FALSE(l.server.conn->is_closed());
    ASSERT_TRUE(l.run_until(closed, deadline + kSecond));

    std::optional<Result<void>> session;
    asio::co_spawn(
        io_,
        [&, conn = l.server.conn]() -> asio::awaitable<void> {
          session = co_await conn->wait_session();
        },
        asio::detached);
    l.run_until([&] { return session.has_value(); }, deadline + 2 * kSecond);
    ASSERT_TRUE(session.has_value());
    ASSERT_FALSE(*session);
    EXPECT_EQ(session->message(), c.reason);
    EXPECT_EQ(metrics::edge().handshakes_failed[c.counted].value(), counted_before + 1);
    // The connection finishes (leaves its endpoint) once its closing period is over.
    EXPECT_TRUE(l.run_until([&] { return l.server.finished; }, deadline + 10 * kSecond));
  }
}

// An established session whose end goes silent (every datagram lost both ways) ends at the idle
// time-out and not before, although the server keeps sending keep-alives; its waiting accept
// learns why.
TEST_F(SimulatedLink, SilentEndIsClosedAtTheIdleTimeout) {
  const QuicSettings settings;
  auto link = make_link(settings);
  Link& l = *link;
  std::optional<Result<void>> client_session;
  asio::co_spawn(
      io_,
      [&, conn = l.client.conn]() -> asio::awaitable<void> {
        client_session = co_await conn->wait_session();
      },
      asio::detached);
  ASSERT_TRUE(l.run_until([&] { return client_session.has_value(); }, clock_.now() + 5 * kSecond));
  ASSERT_TRUE(*client_session) << client_session->message();
  // Let the last acknowledgements cross, then cut the link.
  l.run_until([] { return false; }, clock_.now() + 100 * kMs);
  l.drop = [](bool) { return true; };
  const Clock::Time cut = clock_.now();
  const Clock::Time idle = static_cast<Clock::Time>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(settings.idle_timeout).count());

  std::optional<Result<transport::BidiStream>> accepted;
  asio::co_spawn(
      io_,
      [&, conn = l.server.conn]() -> asio::awaitable<void> {
        accepted = co_await conn->accept_bi();
      },
      asio::detached);
  auto closed = [&] { return l.server.conn->is_closed(); };
  EXPECT_FALSE(l.run_until(closed, cut + idle - kSecond)) << "closed before the idle time-out";
  // The idle timer restarts with the first ack-eliciting packet sent after the last one received:
  // here the keep-alive that follows the cut.
  const Clock::Time keep_alive = static_cast<Clock::Time>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(settings.keep_alive).count());
  ASSERT_TRUE(l.run_until(closed, cut + keep_alive + idle + kSecond));
  l.run_until([&] { return accepted.has_value(); }, clock_.now() + kSecond);
  ASSERT_TRUE(accepted.has_value());
  ASSERT_FALSE(*accepted);
  EXPECT_EQ(accepted->message(), "connection closed: idle timeout");
}

}  // namespace
}  // namespace mce::webtransport

namespace mce::webtransport {
namespace {

// A connection sends its datagrams in batches the kernel cuts at the first datagram's size, so no
// later datagram of a batch may be larger: a handshake (where a padded Initial of 1200 bytes is
// followed by fuller Handshake datagrams) and a transfer arrive as whole datagrams.
TEST_F(SimulatedLink, BatchesArriveAsWholeDatagrams) {
  auto link = make_link(QuicSettings{});
  ASSERT_TRUE(
      link->run_until([&] { return link->client.handshake_done && link->server.handshake_done; },
                      clock_.now() + 10 * kSecond));
  EXPECT_GT(link->segments_to_server, 2);
  EXPECT_EQ(link->stray_segments_to_server, 0);
}

}  // namespace
}  // namespace mce::webtransport
