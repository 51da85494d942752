// Servers of several network loops on one port, each loop on its own thread, against our client
// over real UDP: connections spread over the loops and work, the socket-selection program
// delivers a datagram to the loop its connection ID names, a datagram that lands on the wrong
// loop still reaches its connection, admission limits count the whole edge, and a session's
// interrupts may come from another thread.

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <future>
#include <thread>

#include "coroutine_test_util.h"
#include "metrics/edge_metrics.h"
#include "test_pki.h"
#include "webtransport/client.h"
#include "webtransport/dispatcher_group.h"
#include "webtransport/h3_codec.h"
#include "webtransport/loop_steering.h"
#include "webtransport/server.h"

#ifndef SO_ATTACH_REUSEPORT_CBPF
#define SO_ATTACH_REUSEPORT_CBPF 51
#endif

namespace mce::webtransport {
namespace {

using testing::make_cert;

using testing::bytes;
using testing::read_all;
using testing::sleep_for;

asio::awaitable<void> echo(transport::BidiStream s) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto n = co_await s.recv->read_some(buf);
    if (!n) co_return;
    if (*n == 0) break;
    if (!co_await s.send->write_all(std::span(buf.data(), *n))) co_return;
  }
  (void)co_await s.send->finish();
}

std::uint64_t handed_over() {
  return metrics::loop_totals().udp_datagrams_handed_over.total;
}

// Sends one datagram from the test's own socket.
void send_udp(std::uint16_t port, const std::vector<std::uint8_t>& data) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
            static_cast<ssize_t>(data.size()));
  close(fd);
}

// A SO_REUSEPORT group of plain IPv4 sockets on one loopback port, bound in order.
struct SocketGroup {
  explicit SocketGroup(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      int on = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
      socklen_t len = sizeof(addr);
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
      port = ntohs(addr.sin_port);
      fds.push_back(fd);
    }
  }
  ~SocketGroup() {
    for (int fd : fds) close(fd);
  }
  // The socket the next datagram arrives at (-1: none within a second).
  int landing() const {
    std::vector<pollfd> p;
    for (int fd : fds) p.push_back({fd, POLLIN, 0});
    if (poll(p.data(), p.size(), 1000) <= 0) return -1;
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (p[i].revents & POLLIN) {
        std::uint8_t buf[2048];
        (void)recv(fds[i], buf, sizeof(buf), 0);
        return static_cast<int>(i);
      }
    }
    return -1;
  }
  std::vector<int> fds;
  std::uint16_t port = 0;
};

// Network loops, each an io_context run by its own thread until the object goes.
class Loops {
 public:
  explicit Loops(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      ios_.push_back(std::make_unique<asio::io_context>());
      guards_.emplace_back(ios_.back()->get_executor());
    }
    for (auto& io : ios_) threads_.emplace_back([io = io.get()] { io->run(); });
  }
  ~Loops() {
    guards_.clear();
    for (auto& io : ios_) io->stop();
    for (auto& t : threads_) t.join();
  }
  std::vector<asio::io_context*> pointers() {
    std::vector<asio::io_context*> out;
    for (auto& io : ios_) out.push_back(io.get());
    return out;
  }
  asio::io_context& operator[](std::size_t i) { return *ios_[i]; }
  // Runs f on loop i and waits for it.
  template <typename F>
  void run_on(std::size_t i, F f) {
    std::promise<void> done;
    asio::post(*ios_[i], [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  std::vector<std::unique_ptr<asio::io_context>> ios_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

class LoopGroup : public ::testing::Test {
 protected:
  using Handler =
      std::function<asio::awaitable<void>(std::shared_ptr<transport::Session>, std::size_t)>;

  LoopGroup()
      : ca_(make_cert("ca", nullptr)),
        edge_(make_cert("edge", &ca_, "DNS:localhost,IP:127.0.0.1")),
        end_(make_cert("end", &ca_, "IP:127.0.0.1,DNS:u-1")) {}

  ~LoopGroup() override {
    // Each server goes on its own loop, then the loops stop.
    for (std::size_t i = 0; i < servers_.size(); ++i) {
      loops_->run_on(i, [&] { servers_[i].reset(); });
    }
  }

  ServerConfig server_config(AdmissionLimits limits = {}) {
    auto config = make_server_config_from_pem(edge_.cert_pem(), edge_.key_pem(), ca_.cert_pem(), 0);
    EXPECT_TRUE(config) << config.message();
    config->limits = limits;
    return std::move(*config);
  }

  // Starts a group of n servers, each taking in sessions on its loop and running `handler` for
  // each (default: echo every stream the client opens). Counts the sessions per loop.
  void start(std::size_t n, ServerConfig config, Handler handler = nullptr) {
    loops_ = std::make_unique<Loops>(n);
    auto group = Server::create_group(loops_->pointers(), std::move(config));
    ASSERT_TRUE(group) << group.message();
    servers_ = std::move(*group);
    ASSERT_EQ(servers_.size(), n);
    if (!handler) {
      handler = [](std::shared_ptr<transport::Session> s, std::size_t) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        for (;;) {
          auto stream = co_await s->accept_bi();
          if (!stream) co_return;
          asio::co_spawn(ex, echo(std::move(*stream)), asio::detached);
        }
      };
    }
    handler_ = std::move(handler);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(servers_[i]->loop_index(), i);
      EXPECT_EQ(servers_[i]->port(), servers_[0]->port());
      asio::co_spawn((*loops_)[i], accept_loop(i), asio::detached);
    }
  }

  asio::awaitable<void> accept_loop(std::size_t i) {
    auto ex = co_await asio::this_coro::executor;
    Server* server = servers_[i].get();
    for (;;) {
      auto incoming = co_await server->accept();
      if (!incoming) co_return;
      asio::co_spawn(
          ex,
          [this, i, in = std::shared_ptr(std::move(*incoming))]() -> asio::awaitable<void> {
            auto session = co_await in->accept();
            if (!session) co_return;
            ++sessions_[i];
            co_await handler_(*session, i);
          },
          asio::detached);
    }
  }

  ClientConfig client_config() {
    auto tls =
        make_client_tls_from_pem(end_.cert_pem(), end_.key_pem(), ca_.cert_pem(), "localhost");
    EXPECT_TRUE(tls) << tls.message();
    ClientConfig c;
    c.host = "127.0.0.1";
    c.port = servers_[0]->port();
    c.tls = *tls;
    return c;
  }

  // Runs the clients' side on the test's thread.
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

  // A client that echoes `size` bytes through a new stream and checks them.
  asio::awaitable<bool> echo_through(Client& client, std::size_t size, char seed) {
    std::string msg(size, '\0');
    for (std::size_t i = 0; i < size; ++i) msg[i] = static_cast<char>(seed + i % 251);
    auto s = co_await client.session()->open_bi();
    if (!s) co_return false;
    if (!co_await s->send->write_all(bytes(msg))) co_return false;
    if (!co_await s->send->finish()) co_return false;
    auto got = co_await read_all(*s->recv);
    co_return got&&* got == msg;
  }

  std::size_t loops_used() const {
    std::size_t used = 0;
    for (auto& n : sessions_) used += n.load() > 0;
    return used;
  }
  int sessions() const {
    int total = 0;
    for (auto& n : sessions_) total += n.load();
    return total;
  }

  testing::KeyPair ca_, edge_, end_;
  asio::io_context io_;
  std::unique_ptr<Loops> loops_;
  std::vector<std::unique_ptr<Server>> servers_;
  Handler handler_;
  std::array<std::atomic<int>, kMaxLoops> sessions_{};
};

// Many clients at once: every session works, the connections land on several loops, and the
// program steers every datagram to its connection's loop (by address, about half would land
// elsewhere and be handed over).
TEST_F(LoopGroup, ClientsSpreadOverLoopsAndEverySessionWorks) {
  for (std::size_t n : {2u, 4u}) {
    SCOPED_TRACE(fmt::format("{} loops", n));
    start(n, server_config());
    const auto handed_before = handed_over();
    const auto received_before = metrics::loop_totals().udp_datagrams_received.total;
    constexpr int kClients = 16;
    run([&]() -> asio::awaitable<void> {
      int ok = 0;
      int finished = 0;
      for (int i = 0; i < kClients; ++i) {
        asio::co_spawn(
            io_,
            [&, i]() -> asio::awaitable<void> {
              auto client = co_await Client::connect(io_, client_config());
              if (client && co_await echo_through(**client, 50'000, static_cast<char>(i))) ++ok;
              if (client) co_await (*client)->close();
              ++finished;
            },
            asio::detached);
      }
      while (finished < kClients) co_await sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(ok, kClients);
    });
    EXPECT_EQ(sessions(), kClients);
    EXPECT_GE(loops_used(), 2u);
    const auto received = metrics::loop_totals().udp_datagrams_received.total - received_before;
    EXPECT_GT(received, 1000u);
    EXPECT_EQ(handed_over() - handed_before, 0u);
    for (std::size_t i = 0; i < servers_.size(); ++i) {
      loops_->run_on(i, [&] { servers_[i].reset(); });
    }
    servers_.clear();
    loops_.reset();
    for (auto& s : sessions_) s = 0;
    io_.restart();
  }
}

// The program picks, for a datagram, the socket of the loop its destination ID names: the ID
// after the first byte of a short header, after the version and length of a long header. A
// datagram too short to hold an ID goes to the first socket.
TEST_F(LoopGroup, ProgramDeliversToTheLoopTheIdNames) {
  constexpr std::size_t kLoops = 4;
  SocketGroup group(kLoops);
  LoopSteering steering(kLoops);
  ASSERT_TRUE(steering.attach(group.fds[0]));
  struct Case {
    const char* header;
    std::vector<std::uint8_t> prefix;
  };
  const std::vector<Case> cases = {
      {"short", {0x40}},
      {"long", {0xc0, 0x00, 0x00, 0x00, 0x01, static_cast<std::uint8_t>(kConnectionIdLen)}},
  };
  for (const auto& c : cases) {
    for (std::size_t loop = 0; loop < kLoops; ++loop) {
      LoopConnectionIds ids(steering, loop);
      for (int k = 0; k < 8; ++k) {
        ngtcp2_cid cid;
        ASSERT_TRUE(ids.generate(cid, kConnectionIdLen));
        ASSERT_EQ(steering.loop_of(cid), loop);
        std::vector<std::uint8_t> d = c.prefix;
        d.insert(d.end(), cid.data, cid.data + cid.datalen);
        d.resize(1200, 0);
        send_udp(group.port, d);
        EXPECT_EQ(group.landing(), static_cast<int>(loop)) << c.header << " header, loop " << loop;
      }
    }
  }
  send_udp(group.port, {0x40, 0x01});
  EXPECT_EQ(group.landing(), 0);
}

// The generators of different loops share nothing an observer sees: the IDs of one loop are as
// varied in every byte as random ones (a fixed tag in the clear would show as a constant byte).
TEST_F(LoopGroup, IdsOfOneLoopCarryNoVisibleTag) {
  LoopSteering steering(8);
  LoopConnectionIds ids(steering, 3);
  std::array<std::array<bool, 256>, kConnectionIdLen> seen{};
  for (int k = 0; k < 4000; ++k) {
    ngtcp2_cid cid;
    ASSERT_TRUE(ids.generate(cid, kConnectionIdLen));
    for (std::size_t b = 0; b < kConnectionIdLen; ++b) seen[b][cid.data[b]] = true;
  }
  for (std::size_t b = 0; b < kConnectionIdLen; ++b) {
    EXPECT_GT(std::count(seen[b].begin(), seen[b].end(), true), 200) << "byte " << b;
  }
}

// A datagram that lands on another loop than its connection's (here: a program that sends
// everything to the wrong loop) is handed over and the connection carries on, byte-exact.
TEST_F(LoopGroup, DatagramsLandingOnTheWrongLoopReachTheirConnection) {
  start(2, server_config());
  run([&]() -> asio::awaitable<void> {
    auto client = co_await Client::connect(io_, client_config());
    CO_ASSERT(client);
    CO_ASSERT(co_await echo_through(**client, 10'000, 'a'));
    CO_ASSERT(sessions() == 1);
    const int owner = sessions_[0] ? 0 : 1;
    // A socket of this test joins the group and puts a program on it that picks the other loop
    // (the test's socket, third in the group, is never picked).
    const int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    int on = 1;
    int off = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(servers_[0]->port());
    addr.sin6_addr = in6addr_any;
    CO_ASSERT(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0);
    sock_filter wrong[] = {BPF_STMT(BPF_RET | BPF_K, static_cast<std::uint32_t>(1 - owner))};
    sock_fprog prog{1, wrong};
    CO_ASSERT(setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof(prog)) == 0);
    const auto before = handed_over();
    EXPECT_TRUE(co_await echo_through(**client, 300'000, 'b'));
    EXPECT_GT(handed_over() - before, 0u);
    co_await (*client)->close();
    close(fd);
  });
}

// What waits to be taken by a loop is bounded: while a connection's loop is busy and its
// datagrams land on the other loop, those past the bound are dropped (and counted) rather than
// queued, and the connection recovers them as losses once its loop runs again.
TEST_F(LoopGroup, DatagramsHandedToABusyLoopAreBounded) {
  AdmissionLimits limits;
  // Less than a congestion window's first flight, which is all the client sends unacknowledged.
  limits.max_handed_over_bytes = 4 * 1024;
  start(2, server_config(limits));
  std::promise<void> release;
  bool released = false;
  auto dropped = [] {
    return metrics::loop_totals().udp_datagrams_dropped[metrics::UdpDrop::HandoverQueueFull].total;
  };
  int fd = -1;
  run([&]() -> asio::awaitable<void> {
    auto client = co_await Client::connect(io_, client_config());
    CO_ASSERT(client);
    CO_ASSERT(co_await echo_through(**client, 1000, 'a'));
    const int owner = sessions_[0] ? 0 : 1;
    fd = socket(AF_INET6, SOCK_DGRAM, 0);
    int on = 1;
    int off = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(servers_[0]->port());
    addr.sin6_addr = in6addr_any;
    CO_ASSERT(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0);
    sock_filter wrong[] = {BPF_STMT(BPF_RET | BPF_K, static_cast<std::uint32_t>(1 - owner))};
    sock_fprog prog{1, wrong};
    CO_ASSERT(setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof(prog)) == 0);
    // The owner's loop is busy until released.
    asio::post((*loops_)[owner], [busy = release.get_future().share()] { busy.wait(); });
    const auto before = dropped();
    bool ok = false;
    bool done = false;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          ok = co_await echo_through(**client, 1'000'000, 'c');
          done = true;
        },
        asio::detached);
    co_await sleep_for(std::chrono::milliseconds(500));
    EXPECT_GT(dropped() - before, 0u);
    released = true;
    release.set_value();
    while (!done) co_await sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(ok);
    co_await (*client)->close();
  });
  if (!released) release.set_value();
  if (fd >= 0) close(fd);
}

// MaxEnds is the edge's: with it reached over all loops, every further end is refused, whichever
// loop its Initial lands on; an end that leaves makes room.
TEST_F(LoopGroup, MaxEndsCountsTheConnectionsOfAllLoops) {
  AdmissionLimits limits;
  limits.max_ends = 3;
  start(4, server_config(limits));
  run([&]() -> asio::awaitable<void> {
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 3; ++i) {
      auto c = co_await Client::connect(io_, client_config());
      CO_ASSERT(c);
      held.push_back(std::move(*c));
    }
    for (int i = 0; i < 6; ++i) {
      auto refused = co_await Client::connect(io_, client_config());
      EXPECT_FALSE(refused);
    }
    EXPECT_GE(servers_[0]->admission().refused_full(), 6u);
    EXPECT_EQ(&servers_[0]->admission(), &servers_[3]->admission());
    co_await held.back()->close();
    held.pop_back();
    // The server lets go of the connection when the close reaches it.
    std::unique_ptr<Client> again;
    for (int i = 0; i < 100 && !again; ++i) {
      auto c = co_await Client::connect(io_, client_config());
      if (c)
        again = std::move(*c);
      else
        co_await sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(again);
    for (auto& c : held) co_await c->close();
    if (again) co_await again->close();
  });
}

// The stateless-reset budget is the edge's: a burst of datagrams for unknown connections, spread
// over the loops by their IDs, draws at most that many resets in all, not that many per loop.
TEST_F(LoopGroup, StatelessResetBudgetIsSharedByTheLoops) {
  start(2, server_config());
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(servers_[0]->port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Resets are read while the burst goes out, so that none is lost to this socket's queue.
  std::atomic<bool> sending{true};
  int resets = 0;
  std::thread reader([&] {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 500) <= 0) {
        if (!sending) return;
        continue;
      }
      std::uint8_t buf[256];
      if (recv(fd, buf, sizeof(buf), 0) > 0) ++resets;
    }
  });
  constexpr int kBurst = 3 * static_cast<int>(DispatcherGroup::kMaxStatelessResetsPerSecond);
  std::vector<std::uint8_t> d(100);
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_EQ(gnutls_rnd(GNUTLS_RND_NONCE, d.data(), d.size()), 0);
    d[0] = 0x40;  // a short header with a random destination ID
    (void)sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }
  sending = false;
  reader.join();
  close(fd);
  EXPECT_GT(resets, 0);
  EXPECT_LE(resets, static_cast<int>(DispatcherGroup::kMaxStatelessResetsPerSecond));
}

// close, stop and reset called from a thread that is not the session's loop take effect on the
// loop: the waiting reader is woken, and the peer learns of it.
TEST_F(LoopGroup, InterruptsFromAnotherThreadReachTheLoop) {
  struct Held {
    std::shared_ptr<transport::Session> session;
    transport::BidiStream stream;
    std::optional<Result<std::size_t>> pending;  // the server's read, once it returned
  };
  std::promise<Held*> ready;
  Held held;
  start(2, server_config(),
        [&](std::shared_ptr<transport::Session> s, std::size_t) -> asio::awaitable<void> {
          auto stream = co_await s->accept_bi();
          if (!stream) co_return;
          held.session = s;
          held.stream = std::move(*stream);
          std::vector<std::uint8_t> buf(100);
          auto first = co_await held.stream.recv->read_some(buf);
          if (!first) co_return;
          ready.set_value(&held);
          held.pending = co_await held.stream.recv->read_some(buf);
        });
  run([&]() -> asio::awaitable<void> {
    auto client = co_await Client::connect(io_, client_config());
    CO_ASSERT(client);
    auto c = co_await (*client)->session()->open_bi();
    CO_ASSERT(c);
    CO_ASSERT(co_await c->send->write_all(bytes("hello")));
    CO_ASSERT(co_await c->send->flush());
    auto ready_future = ready.get_future();
    while (ready_future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      co_await sleep_for(std::chrono::milliseconds(5));
    }
    Held* h = ready_future.get();
    // This thread is not the server's loop.
    h->stream.recv->stop(5);
    h->stream.send->reset(7);
    auto got = co_await read_all(*c->recv);
    CO_ASSERT(!got);
    EXPECT_EQ(got.message(), fmt::format("stream reset by peer (code {:#x})", wt_error_to_wire(7)));
    h->session->close("from elsewhere");
    auto next = co_await (*client)->session()->accept_bi();
    EXPECT_FALSE(next);
  });
  // The server's read was woken by stop() and failed.
  for (std::size_t i = 0; i < servers_.size(); ++i) {
    loops_->run_on(i, [&] {
      if (held.session && held.session->executor() == (*loops_)[i].get_executor()) {
        ASSERT_TRUE(held.pending.has_value());
        EXPECT_FALSE(*held.pending);
        held = Held{};
      }
    });
  }
}

// A port another socket holds is refused as a single server refuses it, though the group's own
// sockets share their port.
TEST_F(LoopGroup, PortHeldByAnotherSocketIsRefused) {
  asio::io_context other;
  auto first = Server::create(other, server_config());
  ASSERT_TRUE(first) << first.message();
  auto config = server_config();
  config.port = (*first)->port();
  Loops loops(2);
  auto group = Server::create_group(loops.pointers(), std::move(config));
  ASSERT_FALSE(group);
  EXPECT_NE(group.message().find(fmt::format("cannot bind UDP port {}", (*first)->port())),
            std::string::npos)
      << group.message();
}

}  // namespace
}  // namespace mce::webtransport
