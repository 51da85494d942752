// Our client role against our server role over real UDP on the loopback interface: streams in
// both directions, flow control with back-pressure, admission and connection lifetime.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>

#include "coroutine_test_util.h"
#include "metrics/edge_metrics.h"
#include "relay/connection.h"
#include "test_pki.h"
#include "webtransport/client.h"
#include "webtransport/h3_codec.h"
#include "webtransport/server.h"

namespace mce::webtransport {
namespace {

using testing::make_cert;

using testing::bytes;
using testing::read_all;
using testing::sleep_for;

class Loopback : public ::testing::Test {
 protected:
  Loopback()
      : ca_(make_cert("ca", nullptr)),
        edge_(make_cert("edge", &ca_, "DNS:localhost,IP:127.0.0.1")),
        end_(make_cert("end", &ca_, "IP:127.0.0.1,DNS:u-1")) {}

  std::unique_ptr<Server> make_server(std::shared_ptr<ConnectionIdGenerator> ids = nullptr) {
    auto config = make_server_config_from_pem(edge_.cert_pem(), edge_.key_pem(), ca_.cert_pem(), 0);
    EXPECT_TRUE(config) << config.message();
    config->connection_ids = std::move(ids);
    auto server = Server::create(io_, std::move(*config));
    EXPECT_TRUE(server) << server.message();
    return std::move(*server);
  }

  ClientConfig client_config(std::uint16_t port, bool with_cert = true) {
    return client_config(port, with_cert ? end_.cert_pem() : "", with_cert ? end_.key_pem() : "");
  }
  ClientConfig client_config(std::uint16_t port, const std::string& chain_pem,
                             const std::string& key_pem) {
    auto tls = make_client_tls_from_pem(chain_pem, key_pem, ca_.cert_pem(), "localhost");
    EXPECT_TRUE(tls) << tls.message();
    ClientConfig c;
    c.host = "127.0.0.1";
    c.port = port;
    c.tls = *tls;
    return c;
  }

  void run(std::function<asio::awaitable<void>()> body) {
    bool done = false;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          co_await body();
          done = true;
          io_.stop();
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    io_.run_for(std::chrono::seconds(60));
    EXPECT_TRUE(done) << "test body did not finish";
  }

  asio::io_context io_;
  testing::KeyPair ca_, edge_, end_;
};

TEST_F(Loopback, StreamsBothWays) {
  auto server = make_server();
  run([&]() -> asio::awaitable<void> {
    auto client_r = co_await Client::connect(io_, client_config(server->port()));
    CO_ASSERT(client_r);
    auto client = std::move(*client_r);
    auto incoming = co_await server->accept();
    CO_ASSERT(incoming);
    EXPECT_NE((*incoming)->remote_address().find("[::ffff:127.0.0.1]:"), std::string::npos);
    auto session_r = co_await (*incoming)->accept();
    CO_ASSERT(session_r);
    auto server_session = *session_r;
    EXPECT_EQ(server_session->peer_identity().dns_names, std::vector<std::string>{"u-1"});
    EXPECT_EQ(relay::identify_end(server_session->peer_identity()), "u-1");

    // Server-opened stream: the first server-initiated bidirectional id.
    auto s1 = co_await server_session->open_bi();
    CO_ASSERT(s1);
    EXPECT_EQ(s1->send->id(), 1u);
    EXPECT_EQ(s1->recv->id(), 1u);
    CO_ASSERT(co_await s1->send->write_all(bytes("from server")));
    CO_ASSERT(co_await s1->send->flush());
    CO_ASSERT(co_await s1->send->finish());
    auto c1 = co_await client->session()->accept_bi();
    CO_ASSERT(c1);
    EXPECT_EQ(c1->recv->id(), 1u);
    auto got = co_await read_all(*c1->recv);
    CO_ASSERT(got);
    EXPECT_EQ(*got, "from server");

    // Client-opened streams arrive with the ids the client sees.
    for (std::uint64_t expect_id : {4u, 8u}) {
      auto c2 = co_await client->session()->open_bi();
      CO_ASSERT(c2);
      EXPECT_EQ(c2->send->id(), expect_id);
      std::string msg = "from client " + std::to_string(expect_id);
      CO_ASSERT(co_await c2->send->write_all(bytes(msg)));
      CO_ASSERT(co_await c2->send->finish());
      auto s2 = co_await server_session->accept_bi();
      CO_ASSERT(s2);
      EXPECT_EQ(s2->recv->id(), expect_id);
      auto got2 = co_await read_all(*s2->recv);
      CO_ASSERT(got2);
      EXPECT_EQ(*got2, msg);
      // And an answer back on the same stream.
      CO_ASSERT(co_await s2->send->write_all(bytes("ack")));
      CO_ASSERT(co_await s2->send->finish());
      auto ack = co_await read_all(*c2->recv);
      CO_ASSERT(ack);
      EXPECT_EQ(*ack, "ack");
    }
    co_await client->close();
  });
}

TEST_F(Loopback, WriterWaitsForSlowReader) {
  auto server = make_server();
  run([&]() -> asio::awaitable<void> {
    auto client_r = co_await Client::connect(io_, client_config(server->port()));
    CO_ASSERT(client_r);
    auto client = std::move(*client_r);
    auto incoming = co_await server->accept();
    CO_ASSERT(incoming);
    auto session_r = co_await (*incoming)->accept();
    CO_ASSERT(session_r);
    auto server_session = *session_r;

    auto c = co_await client->session()->open_bi();
    CO_ASSERT(c);
    const std::size_t total = 32 * 1024 * 1024;
    std::vector<std::uint8_t> data(total);
    for (std::size_t i = 0; i < total; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
    std::size_t accepted = 0;
    bool writer_done = false;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          for (std::size_t off = 0; off < total; off += 65536) {
            auto r = co_await c->send->write_all(std::span(data).subspan(off, 65536));
            if (!r) {
              ADD_FAILURE() << r.message();
              co_return;
            }
            accepted = off + 65536;
          }
          (void)co_await c->send->finish();
          writer_done = true;
        },
        asio::detached);

    // Nobody reads on the server: the writer must stall once the receive window (the initial
    // one: a reader that does not read earns no growth) and its own send buffer are full.
    auto s = co_await server_session->accept_bi();
    CO_ASSERT(s);
    co_await sleep_for(std::chrono::milliseconds(700));
    const webtransport::QuicSettings q;
    EXPECT_FALSE(writer_done);
    EXPECT_LE(accepted, q.initial_stream_window + q.stream_send_buffer + 65536)
        << "writer was not held back";
    EXPECT_GE(accepted, q.stream_send_buffer) << "writer made no progress";

    // Reading releases credit and the rest flows, byte-exact.
    std::vector<std::uint8_t> buf(65536);
    std::size_t received = 0;
    bool exact = true;
    for (;;) {
      auto n = co_await s->recv->read_some(buf);
      CO_ASSERT(n);
      if (*n == 0) break;
      for (std::size_t i = 0; i < *n && exact; ++i) exact = buf[i] == data[received + i];
      received += *n;
    }
    EXPECT_EQ(received, total);
    EXPECT_TRUE(exact);
    EXPECT_TRUE(writer_done);
    co_await client->close();
  });
}

// Bulk data on the loopback interface moves in GSO batches and arrives in GRO batches (both ends
// here are in this process and count into the same counters): the calls to the kernel must be far
// fewer than the datagrams. A path that stops batching costs a system call per datagram.
TEST_F(Loopback, BulkMovesInBatchesOfDatagrams) {
  auto server = make_server();
  run([&]() -> asio::awaitable<void> {
    auto client_r = co_await Client::connect(io_, client_config(server->port()));
    CO_ASSERT(client_r);
    auto client = std::move(*client_r);
    auto incoming = co_await server->accept();
    CO_ASSERT(incoming);
    auto session_r = co_await (*incoming)->accept();
    CO_ASSERT(session_r);
    auto server_session = *session_r;
    auto c = co_await client->session()->open_bi();
    CO_ASSERT(c);

    // Both ends run on this thread's loop, so its shard holds both sides' counts.
    auto& m = metrics::loop();
    const auto rx0 = m.udp_datagrams_received.value(), tx0 = m.udp_datagrams_sent.value();
    const auto rx_calls0 = m.udp_receive_calls.value(), tx_calls0 = m.udp_send_calls.value();
    const auto turns0 = m.udp_receive_turns.value();
    const auto short_rx0 = m.udp_short_datagrams_received.value();
    const auto short_tx0 = m.udp_short_datagrams_sent.value();

    const std::size_t total = 8 * 1024 * 1024;
    std::vector<std::uint8_t> data(total, 0x5a);
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          (void)co_await c->send->write_all(data);
          (void)co_await c->send->finish();
        },
        asio::detached);
    auto s = co_await server_session->accept_bi();
    CO_ASSERT(s);
    auto got = co_await read_all(*s->recv);
    CO_ASSERT(got);
    EXPECT_EQ(got->size(), total);

    const auto rx = m.udp_datagrams_received.value() - rx0;
    const auto tx = m.udp_datagrams_sent.value() - tx0;
    const auto rx_calls = m.udp_receive_calls.value() - rx_calls0;
    const auto tx_calls = m.udp_send_calls.value() - tx_calls0;
    const auto short_rx = m.udp_short_datagrams_received.value() - short_rx0;
    const auto short_tx = m.udp_short_datagrams_sent.value() - short_tx0;
    // At least a datagram per 1500 bytes carried the data, and the receiver acknowledged it.
    EXPECT_GE(rx, total / 1500);
    EXPECT_GT(short_rx, 0u);
    EXPECT_GT(short_tx, 0u);
    EXPECT_LE(short_rx, rx);
    EXPECT_LE(short_tx, tx);
    EXPECT_GE(m.udp_receive_turns.value() - turns0, 1u);
    EXPECT_LT(rx_calls * 4, rx) << rx_calls << " receive calls for " << rx << " datagrams";
    EXPECT_LT(tx_calls * 4, tx) << tx_calls << " send calls for " << tx << " datagrams";
    co_await client->close();
  });
}

TEST_F(Loopback, DroppedHalvesEndTheirDirection) {
  auto server = make_server();
  run([&]() -> asio::awaitable<void> {
    auto client_r = co_await Client::connect(io_, client_config(server->port()));
    CO_ASSERT(client_r);
    auto client = std::move(*client_r);
    auto incoming = co_await server->accept();
    CO_ASSERT(incoming);
    auto session = co_await (*incoming)->accept();
    CO_ASSERT(session);
    auto c = co_await client->session()->open_bi();
    CO_ASSERT(c);
    CO_ASSERT(co_await c->send->write_all(bytes("hello")));
    auto s = co_await (*session)->accept_bi();
    CO_ASSERT(s);
    // The client lets go of both halves: its send half finishes after "hello", its receive half
    // asks the server to stop sending.
    c->send.reset();
    c->recv.reset();
    auto got = co_await read_all(*s->recv);
    CO_ASSERT(got);
    EXPECT_EQ(*got, "hello");
    std::vector<std::uint8_t> block(64 * 1024, 1);
    Result<void> w;
    for (int i = 0; i < 1000 && w; ++i) {
      w = co_await s->send->write_all(block);
      if (w) co_await sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(w) << "writing to a stopped stream kept succeeding";
    if (!w) {
      EXPECT_NE(w.message().find("stopped by peer"), std::string::npos) << w.message();
    }
    co_await client->close();
  });
}

// Stopping a receive half and resetting a send half, also while another coroutine waits in a read
// or a write on it: the waiter fails at once, and the peer sees STOP_SENDING and RESET_STREAM with
// the WebTransport code in the HTTP/3 space.
TEST_F(Loopback, StopAndResetInterruptWaitersAndReachThePeer) {
  auto server = make_server();
  run([&]() -> asio::awaitable<void> {
    auto client_r = co_await Client::connect(io_, client_config(server->port()));
    CO_ASSERT(client_r);
    auto client = std::move(*client_r);
    auto incoming = co_await server->accept();
    CO_ASSERT(incoming);
    auto session = co_await (*incoming)->accept();
    CO_ASSERT(session);
    auto c = co_await client->session()->open_bi();
    CO_ASSERT(c);
    CO_ASSERT(co_await c->send->write_all(bytes("hello")));
    auto s = co_await (*session)->accept_bi();
    CO_ASSERT(s);
    std::vector<std::uint8_t> buf(100);
    auto n = co_await s->recv->read_some(buf);
    CO_ASSERT(n && *n == 5);

    // A read waiting for more is woken by stop() and fails; later ones fail too.
    std::optional<Result<std::size_t>> pending;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { pending = co_await s->recv->read_some(buf); },
        asio::detached);
    co_await sleep_for(std::chrono::milliseconds(20));
    CO_ASSERT(!pending);
    s->recv->stop(5);
    co_await sleep_for(std::chrono::milliseconds(1));
    CO_ASSERT(pending);
    EXPECT_FALSE(*pending);
    EXPECT_FALSE(co_await s->recv->read_some(buf));
    // The client's writes are refused with the code it was given.
    Result<void> w;
    std::vector<std::uint8_t> block(16 * 1024, 1);
    for (int i = 0; i < 1000 && w; ++i) {
      w = co_await c->send->write_all(block);
      if (w) co_await sleep_for(std::chrono::milliseconds(1));
    }
    CO_ASSERT(!w);
    EXPECT_NE(w.message().find("stopped by peer"), std::string::npos) << w.message();
    // The other direction is untouched: it still carries data and its FIN.
    auto bye = co_await s->send->write_all(bytes("bye"));
    if (!bye) ADD_FAILURE() << bye.message();
    CO_ASSERT(bye);
    CO_ASSERT(co_await s->send->finish());
    auto got = co_await read_all(*c->recv);
    CO_ASSERT(got);
    EXPECT_EQ(*got, "bye");

    // A server-opened stream whose writer waits for room (the client does not read) is reset:
    // the write fails at once and the client's read reports the code.
    auto s2 = co_await (*session)->open_bi();
    CO_ASSERT(s2);
    std::optional<Result<void>> writing;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          std::vector<std::uint8_t> big(64 * 1024, 2);
          Result<void> r;
          while (r) r = co_await s2->send->write_all(big);
          writing = r;
        },
        asio::detached);
    co_await sleep_for(std::chrono::milliseconds(300));
    CO_ASSERT(!writing);
    s2->send->reset(7);
    co_await sleep_for(std::chrono::milliseconds(1));
    CO_ASSERT(writing);
    EXPECT_EQ(writing->message(), fmt::format("stream reset (code {:#x})", wt_error_to_wire(7)));
    auto c2 = co_await client->session()->accept_bi();
    CO_ASSERT(c2);
    Result<std::string> all = std::string();
    all = co_await read_all(*c2->recv);
    CO_ASSERT(!all);
    EXPECT_EQ(all.message(), fmt::format("stream reset by peer (code {:#x})", wt_error_to_wire(7)));
    co_await client->close();
  });
}

// The identity comes from the leaf the handshake verified, taken when the handshake completes, and
// a session resumed from a ticket carries the same leaf. (Our client sends only the path from its
// leaf; ends that append other certificates after it are tried in tests/system.)
TEST_F(Loopback, IdentityOfTheVerifiedLeafSurvivesResumption) {
  const testing::KeyPair two_names = make_cert("two", &ca_, "IP:127.0.0.1,DNS:u-1,DNS:u-2");
  auto server = make_server();
  run([&]() -> asio::awaitable<void> {
    auto config = client_config(server->port(), two_names.cert_pem(), two_names.key_pem());
    std::vector<std::uint8_t> ticket;
    for (bool resume : {false, true}) {
      SCOPED_TRACE(resume ? "resumed" : "full handshake");
      config.resume = ticket;
      auto client_r = co_await Client::connect(io_, config);
      CO_ASSERT(client_r);
      auto client = std::move(*client_r);
      EXPECT_EQ(client->resumed(), resume);
      auto incoming = co_await server->accept();
      CO_ASSERT(incoming);
      auto session = co_await (*incoming)->accept();
      CO_ASSERT(session);
      const transport::PeerIdentity& identity = (*session)->peer_identity();
      EXPECT_EQ(identity, (transport::PeerIdentity{true, true, {"u-1", "u-2"}}));
      EXPECT_EQ(relay::identify_end(identity), "u-2");
      for (int i = 0; i < 200 && ticket.empty(); ++i) {
        co_await sleep_for(std::chrono::milliseconds(5));
        ticket = client->resumption_data();
      }
      CO_ASSERT(!ticket.empty());
      co_await client->close();
    }
  });
}

TEST_F(Loopback, ClientWithoutCertificateIsRefused) {
  auto server = make_server();
  run([&]() -> asio::awaitable<void> {
    auto client_r = co_await Client::connect(io_, client_config(server->port(), false));
    EXPECT_FALSE(client_r);
    auto incoming = co_await server->accept();
    CO_ASSERT(incoming);
    auto session = co_await (*incoming)->accept();
    CO_ASSERT(!session);
    EXPECT_NE(session.message().find("TLS handshake failed"), std::string::npos)
        << session.message();
  });
}

TEST_F(Loopback, ReleasingTheSessionClosesTheConnection) {
  auto server = make_server();
  run([&]() -> asio::awaitable<void> {
    auto client_r = co_await Client::connect(io_, client_config(server->port()));
    CO_ASSERT(client_r);
    auto client = std::move(*client_r);
    {
      auto incoming = co_await server->accept();
      CO_ASSERT(incoming);
      auto session = co_await (*incoming)->accept();
      CO_ASSERT(session);
      auto s = co_await (*session)->open_bi();
      CO_ASSERT(s);
      CO_ASSERT(co_await s->send->write_all(bytes("last words")));
      // Session and stream handles go out of scope here.
    }
    auto c = co_await client->session()->accept_bi();
    CO_ASSERT(c);
    auto got = co_await read_all(*c->recv);
    // Written data reaches the peer before the connection closes.
    CO_ASSERT(got);
    EXPECT_EQ(*got, "last words");
    auto next = co_await client->session()->accept_bi();
    EXPECT_FALSE(next);
  });
}

// IDs that are not random and say which generator made them, as a loop's own IDs will; it keeps
// each one it handed out.
class MarkedConnectionIds final : public ConnectionIdGenerator {
 public:
  bool generate(ngtcp2_cid& cid, std::size_t len) override {
    cid.datalen = len;
    std::memset(cid.data, 0, len);
    cid.data[0] = 0xc1;
    cid.data[len - 1] = static_cast<std::uint8_t>(++count_);
    issued.push_back(cid);
    return true;
  }
  std::vector<ngtcp2_cid> issued;

 private:
  unsigned count_ = 0;
};

// The server's connections take their IDs, the first one and those announced later, from the
// generator the server was given, and datagrams find their connection by them.
TEST_F(Loopback, ConnectionIdsComeFromTheServersGenerator) {
  auto ids = std::make_shared<MarkedConnectionIds>();
  auto server = make_server(ids);
  run([&]() -> asio::awaitable<void> {
    auto client_r = co_await Client::connect(io_, client_config(server->port()));
    CO_ASSERT(client_r);
    auto client = std::move(*client_r);
    auto incoming = co_await server->accept();
    CO_ASSERT(incoming);
    auto session = co_await (*incoming)->accept();
    CO_ASSERT(session);
    auto c = co_await client->session()->open_bi();
    CO_ASSERT(c);
    CO_ASSERT(co_await c->send->write_all(bytes("marked")));
    CO_ASSERT(co_await c->send->finish());
    auto s = co_await (*session)->accept_bi();
    CO_ASSERT(s);
    auto got = co_await read_all(*s->recv);
    CO_ASSERT(got);
    EXPECT_EQ(*got, "marked");
    co_await client->close();
  });
  // The first ID and at least one more for the client to move to.
  ASSERT_GE(ids->issued.size(), 2u);
  for (const auto& cid : ids->issued) {
    EXPECT_EQ(cid.datalen, kConnectionIdLen);
    EXPECT_EQ(cid.data[0], 0xc1);
  }
}

}  // namespace
}  // namespace mce::webtransport
