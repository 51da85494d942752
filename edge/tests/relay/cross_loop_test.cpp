// The relay with its ends on two network loops, each an io_context run by a thread of its own:
// channels whose two ends sit on different loops, and the shared registries used from both loops
// at once. Build with -DMC_SANITIZE=thread to have data races reported.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "log_capture.h"
#include "memory_transport.h"
#include "metrics/edge_metrics.h"
#include "relay/channel_relay.h"
#include "relay/channel_stop.h"
#include "relay/connection.h"
#include "relay/control_messages.h"
#include "relay/control_queue.h"
#include "relay/spawn.h"
#include "test_util.h"

namespace mce::relay {
namespace {

using namespace std::chrono_literals;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Runs the task on the loop and waits for its result on the test's thread.
template <typename T>
T on(asio::io_context& loop, asio::awaitable<T> task) {
  // Carried in an optional: the future's value must be default-constructible, a Result is not.
  auto carried = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> {
    co_return co_await std::move(t);
  };
  auto done = asio::co_spawn(loop, carried(std::move(task)), asio::use_future);
  if (done.wait_for(20s) != std::future_status::ready) throw std::runtime_error("task hung");
  return std::move(*done.get());
}
inline void on(asio::io_context& loop, asio::awaitable<void> task) {
  auto done = asio::co_spawn(loop, std::move(task), asio::use_future);
  if (done.wait_for(20s) != std::future_status::ready) throw std::runtime_error("task hung");
  done.get();
}

// An end as the test drives it, on one loop: its connection, the control stream the edge opened
// to it and the messages that arrived there (touched on that loop only).
struct End {
  asio::io_context* loop = nullptr;
  test::MemoryConnection conn;
  transport::BidiStream control;
  std::deque<std::string> inbox;
};

asio::awaitable<void> read_control(std::shared_ptr<End> end) {
  std::string pending;
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    auto n = co_await end->control.recv->read_some(buf);
    if (!n || *n == 0) break;
    pending.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    for (auto pos = pending.find("\r\n\r\n"); pos != std::string::npos;
         pos = pending.find("\r\n\r\n")) {
      end->inbox.push_back(pending.substr(0, pos + 4));
      pending.erase(0, pos + 4);
    }
  }
}

asio::awaitable<std::string> read_all(transport::RecvStream& recv) {
  std::string out;
  std::vector<std::uint8_t> buf(70000);
  for (;;) {
    auto n = co_await recv.read_some(buf);
    if (!n) throw std::runtime_error(n.message());
    if (*n == 0) co_return out;
    out.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Writes in pieces of 64 KiB, noting how much the stream has taken so far.
asio::awaitable<Result<void>> write_counted(transport::SendStream& send, std::string data,
                                            std::atomic<std::size_t>& taken, bool finish) {
  for (std::size_t off = 0; off < data.size();) {
    const std::size_t n = std::min<std::size_t>(65536, data.size() - off);
    auto r = co_await send.write_all(bytes_of(std::string_view(data).substr(off, n)));
    if (!r) co_return r;
    off += n;
    taken += n;
  }
  if (finish) co_return co_await send.finish();
  co_return Result<void>{};
}

class CrossLoop : public testing::Test {
 protected:
  CrossLoop() {
    relay.stream_pair_wait = 2s;
    relay.session_log = [this](std::string_view event, const ChannelSession& s) {
      std::lock_guard guard(records_mutex);
      records.push_back(fmt::format("{} {} {} {}", event, text_or_empty(s.channel_uuid),
                                    s.initiator_to_responder_bytes->load(),
                                    s.responder_to_initiator_bytes->load()));
    };
    testing::internal::CaptureStdout();
    relay.channel_mapper.update_authorizations({ChannelAuthorization{"ch", "A", "B", 6, 443}});
    testing::internal::GetCapturedStdout();
    for (int k = 0; k < 2; ++k) {
      guards[k].emplace(loops[k].get_executor());
      threads[k] = std::thread([this, k] { loops[k].run(); });
    }
  }
  ~CrossLoop() override {
    stop_loops();
    // The tasks left on one loop hold objects of the other: all of them go while both loops
    // still exist.
    for (auto& loop : loops) loop.shutdown();
  }

  // Called at the end of each test, before the test's own handles of the ends go.
  void stop_loops() {
    for (int k = 0; k < 2; ++k) {
      if (!threads[k].joinable()) continue;
      guards[k].reset();
      loops[k].stop();
      threads[k].join();
    }
  }

  // `reads`: whether the end reads its control stream; one that does not gets a small pipe there,
  // which what the edge writes soon fills.
  std::shared_ptr<End> connect(const std::string& uuid, int loop, bool reads = true) {
    auto end = std::make_shared<End>();
    end->loop = &loops[loop];
    end->conn = test::make_memory_connection(loops[loop].get_executor(), next_connection_id++,
                                             reads ? 256 * 1024 : 512, /*threaded=*/true);
    end->conn.edge->set_peer_identity(
        {.has_certificate = true, .has_subject_alt_name = true, .dns_names = {uuid}});
    spawn_detached(
        loops[loop].get_executor(),
        handle_incoming_session(std::make_shared<test::MemoryIncoming>(end->conn.edge), relay));
    auto control = on(loops[loop], end->conn.end->accept_bi());
    EXPECT_TRUE(control.ok());
    end->control = std::move(control.value());
    if (reads) spawn_detached(loops[loop].get_executor(), read_control(end));
    // Registered once the edge answers through the directory.
    for (int i = 0; i < 2000 && !on(loops[0], relay.directory->find_end(uuid)); ++i) {
      std::this_thread::sleep_for(1ms);
    }
    return end;
  }

  void send(End& end, std::string message) {
    auto r = on(*end.loop, end.control.send->write_all(bytes_of(message)));
    EXPECT_TRUE(r.ok());
  }

  std::string next_message(End& end) {
    return on(*end.loop, [](End& e) -> asio::awaitable<std::string> {
      for (int i = 0; i < 5000 && e.inbox.empty(); ++i) co_await test::sleep_for(1ms);
      if (e.inbox.empty()) co_return "<nothing>";
      std::string m = std::move(e.inbox.front());
      e.inbox.pop_front();
      co_return m;
    }(end));
  }

  std::size_t sessions() { return on(loops[0], relay.session_list->session_count()); }

  std::vector<std::string> records_now() {
    std::lock_guard guard(records_mutex);
    return records;
  }

  struct Channel {
    std::string responder_instance_id;
    transport::BidiStream initiator_stream, responder_stream;
  };
  Channel establish(End& a, End& b, const std::string& ia) {
    send(a, build_open_request("ch", ia));
    std::string forwarded = next_message(b);
    EXPECT_EQ(recognise_control_message(forwarded), ControlMessageKind::OpenRequest);
    Channel ch;
    ch.responder_instance_id = get_header_value(forwarded, "Channel-Instance-Id").value_or("");
    auto stream = on(*b.loop, b.conn.end->open_bi());
    EXPECT_TRUE(stream.ok());
    ch.responder_stream = std::move(stream.value());
    const auto id = std::to_string(ch.responder_stream.send->id());
    send(b, build_open_response(ch.responder_instance_id, id, id));
    std::string response = next_message(a);
    auto accepted = on(*a.loop, a.conn.end->accept_bi());
    EXPECT_TRUE(accepted.ok());
    ch.initiator_stream = std::move(accepted.value());
    EXPECT_EQ(response, build_open_response(ia, ch.initiator_stream.recv->id(),
                                            ch.initiator_stream.send->id()));
    return ch;
  }

  void close_channel(End& a, End& b, const Channel& ch, const std::string& ia) {
    send(a, build_close_request("ch", ia));
    EXPECT_EQ(next_message(b), build_close_request("ch", ia));
    send(b, build_close_response(ch.responder_instance_id));
    EXPECT_EQ(next_message(a), build_close_response(ia));
  }

  struct Loop : asio::io_context {
    using asio::io_context::shutdown;
  };
  // Declared first: the loops outlive everything that belongs to them.
  Loop loops[2];
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guards[2];
  std::thread threads[2];
  RelayObjects relay;
  std::mutex records_mutex;
  std::vector<std::string> records;
  std::uint64_t next_connection_id = 100;
};

// The most that can be between the initiator's writer and the responder's reader of a channel
// whose ends sit on different loops: the initiator's stream (256 KiB), the chunk the reading task
// holds, the ring, the chunk the writing task holds, the responder's stream (256 KiB, passed by
// less than a chunk) and the piece the writer is in the middle of.
constexpr std::size_t kMostInFlight = 256 * 1024 + kTransferChunkSize + 4 * kTransferChunkSize +
                                      kTransferChunkSize + 256 * 1024 + kTransferChunkSize + 65536;

TEST_F(CrossLoop, BothWaysWholeWithBackPressureHalfCloseAndClose) {
  auto a = connect("A", 0);
  auto b = connect("B", 1);
  const std::uint64_t cross_before = metrics::edge().relay_channels_cross_loop.value();
  Channel ch = establish(*a, *b, "ia");
  EXPECT_EQ(metrics::edge().relay_channels_cross_loop.value(), cross_before + 1);

  // B does not read yet: A's writes stall once the edge holds what its bound allows.
  const std::string up = random_bytes(6'000'000 + 7, 1), down = random_bytes(2'500'000 + 3, 2);
  std::atomic<std::size_t> up_taken{0};
  auto up_done = asio::co_spawn(
      loops[0], write_counted(*ch.initiator_stream.send, up, up_taken, true), asio::use_future);
  std::size_t seen = 0;
  for (int i = 0; i < 100; ++i) {  // until A's writes stop moving
    std::this_thread::sleep_for(20ms);
    if (up_taken.load() == seen && seen > 0) break;
    seen = up_taken.load();
  }
  EXPECT_EQ(up_done.wait_for(0s), std::future_status::timeout);
  EXPECT_LE(up_taken.load(), kMostInFlight);
  auto session = on(loops[0], relay.session_list->find_session([](auto&) { return true; }));
  ASSERT_TRUE(session);
  EXPECT_LE(session->initiator_to_responder_bytes->load(), 256u * 1024 + kTransferChunkSize);

  // Now B reads (slowly at first) while it sends its own direction; both arrive whole.
  std::atomic<std::size_t> down_taken{0};
  auto down_done = asio::co_spawn(
      loops[1], write_counted(*ch.responder_stream.send, down, down_taken, true), asio::use_future);
  std::string got_up =
      on(loops[1], [](transport::RecvStream& recv) -> asio::awaitable<std::string> {
        std::string out;
        std::vector<std::uint8_t> buf(70000);
        for (int i = 0;; ++i) {
          if (i < 20) co_await test::sleep_for(2ms);
          auto n = co_await recv.read_some(buf);
          if (!n) throw std::runtime_error(n.message());
          if (*n == 0) co_return out;
          out.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
      }(*ch.responder_stream.recv));
  std::string got_down = on(loops[0], read_all(*ch.initiator_stream.recv));
  ASSERT_EQ(up_done.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(down_done.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(up_done.get().ok());
  EXPECT_TRUE(down_done.get().ok());
  ASSERT_EQ(got_up.size(), up.size());
  EXPECT_TRUE(got_up == up);
  ASSERT_EQ(got_down.size(), down.size());
  EXPECT_TRUE(got_down == down);
  EXPECT_EQ(session->initiator_to_responder_bytes->load(), up.size());
  EXPECT_EQ(session->responder_to_initiator_bytes->load(), down.size());

  close_channel(*a, *b, ch, "ia");
  EXPECT_EQ(sessions(), 0u);
  EXPECT_EQ(records_now().back(), fmt::format("End ch {} {}", up.size(), down.size()));
  stop_loops();
}

// The channel ends while A's bytes fill the ring and B's stream (B does not read): A's direction
// is stopped, what was not delivered towards B is reset away (never finished as if whole), B's
// direction, read completely, ends as the ending says, and the End record counts only what B's
// stream took.
struct Ending {
  const char* name;
  std::uint32_t towards_b_reset;                 // B's stream: reset with this code
  std::optional<std::uint32_t> towards_a_reset;  // A's stream: reset, or FIN after its bytes
  std::uint32_t stop_code;                       // A's own direction: STOP_SENDING code
};

class CrossLoopEnding : public CrossLoop, public testing::WithParamInterface<Ending> {};

TEST_P(CrossLoopEnding, BytesInTheRingAreNotDeliveredAndEverythingElseIs) {
  const Ending& ending = GetParam();
  auto a = connect("A", 0);
  auto b = connect("B", 1);
  Channel ch = establish(*a, *b, "ia");
  const std::string down = random_bytes(7'000, 12);
  (void)on(loops[1], ch.responder_stream.send->write_all(bytes_of(down)));
  EXPECT_EQ(on(loops[0],
               [](transport::RecvStream& recv) -> asio::awaitable<std::string> {
                 std::string out;
                 std::vector<std::uint8_t> buf(7000);
                 while (out.size() < 7000) {
                   auto n = co_await recv.read_some(std::span(buf).first(7000 - out.size()));
                   if (!n || *n == 0) break;
                   out.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
                 }
                 co_return out;
               }(*ch.initiator_stream.recv)),
            down);
  std::atomic<std::size_t> up_taken{0};
  auto up_done = asio::co_spawn(
      loops[0],
      write_counted(*ch.initiator_stream.send, random_bytes(3'000'000, 5), up_taken, false),
      asio::use_future);
  // Until B's stream is full (so the edge holds A's next chunks) and A's writes stop moving.
  auto session = on(loops[0], relay.session_list->find_session([](auto&) { return true; }));
  ASSERT_TRUE(session);
  std::size_t seen = 0;
  for (int i = 0; i < 250; ++i) {
    std::this_thread::sleep_for(20ms);
    if (up_taken.load() == seen && session->initiator_to_responder_bytes->load() >= 256 * 1024) {
      break;
    }
    seen = up_taken.load();
  }
  ASSERT_GE(session->initiator_to_responder_bytes->load(), 256u * 1024);
  session.reset();

  const std::string name = ending.name;
  if (name == "closed") {
    close_channel(*a, *b, ch, "ia");
  } else if (name == "initiator-leaves") {
    (void)on(loops[0], a->control.send->finish());
  } else {
    (void)on(loops[1], b->control.send->finish());
  }
  for (int i = 0; i < 2000 && sessions() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(sessions(), 0u);

  ASSERT_EQ(up_done.wait_for(20s), std::future_status::ready);
  auto written = up_done.get();
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.message(), fmt::format("stream stopped by peer (code {})", ending.stop_code));

  std::vector<std::uint8_t> buf(1000);
  auto towards_b = on(loops[1], ch.responder_stream.recv->read_some(buf));
  ASSERT_FALSE(towards_b.ok());
  EXPECT_EQ(towards_b.message(),
            fmt::format("stream reset by peer (code {})", ending.towards_b_reset));
  auto towards_a = on(loops[0], ch.initiator_stream.recv->read_some(buf));
  if (ending.towards_a_reset) {
    ASSERT_FALSE(towards_a.ok());
    EXPECT_EQ(towards_a.message(),
              fmt::format("stream reset by peer (code {})", *ending.towards_a_reset));
  } else {
    ASSERT_TRUE(towards_a.ok());
    EXPECT_EQ(*towards_a, 0u);
  }

  const std::string end_record = records_now().back();
  ASSERT_TRUE(end_record.starts_with("End ch ") && end_record.ends_with(" 7000")) << end_record;
  const std::uint64_t counted = std::stoull(end_record.substr(7));
  EXPECT_GE(counted, 256u * 1024);
  EXPECT_LT(counted, 256u * 1024 + kTransferChunkSize);
  stop_loops();
}

INSTANTIATE_TEST_SUITE_P(Endings, CrossLoopEnding,
                         testing::Values(Ending{"closed", kChannelClosedUndeliveredCode,
                                                std::nullopt, kChannelClosedCode},
                                         Ending{"initiator-leaves", kChannelEndGoneCode,
                                                kChannelEndGoneCode, kChannelEndGoneCode},
                                         Ending{"responder-leaves", kChannelEndGoneCode,
                                                kChannelEndGoneCode, kChannelEndGoneCode}),
                         [](const testing::TestParamInfo<Ending>& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// B finished its direction and then went away: once the edge has handed the end of the data on
// across the loops, every byte and the FIN still reach A, which had not read them yet; only the
// direction towards B is stopped.
TEST_F(CrossLoop, AFinishedDirectionIsDeliveredWhenItsEndGoes) {
  auto a = connect("A", 0);
  auto b = connect("B", 1);
  Channel ch = establish(*a, *b, "ia");
  const std::string down = random_bytes(100'000, 21);
  (void)on(loops[1], ch.responder_stream.send->write_all(bytes_of(down)));
  (void)on(loops[1], ch.responder_stream.send->finish());
  auto session = on(loops[0], relay.session_list->find_session([](auto&) { return true; }));
  ASSERT_TRUE(session);
  auto finished = [&] {
    std::lock_guard guard(session->relay_stop->mutex);
    return session->relay_stop->finished[1];
  };
  for (int i = 0; i < 5000 && !finished(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(finished());
  session.reset();

  (void)on(loops[1], b->control.send->finish());
  for (int i = 0; i < 2000 && sessions() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(sessions(), 0u);
  EXPECT_TRUE(on(loops[0], read_all(*ch.initiator_stream.recv)) == down);
  auto written = on(loops[0], ch.initiator_stream.send->write_all(bytes_of(down)));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.message(),
            fmt::format("stream stopped by peer (code {})", kChannelEndGoneCode));
  EXPECT_EQ(records_now().back(), fmt::format("End ch 0 {}", down.size()));
  stop_loops();
}

// A reset of one end's sending, or a stop of its receiving, ends only that direction: the bytes
// before it were delivered, the error is reported once, and the other direction goes on.
TEST_F(CrossLoop, AResetOrStopEndsOnlyItsDirection) {
  auto a = connect("A", 0);
  auto b = connect("B", 1);
  test::LogCapture log;
  Channel first = establish(*a, *b, "i1");
  const std::string before = random_bytes(10'000, 7);
  (void)on(loops[0], first.initiator_stream.send->write_all(bytes_of(before)));
  EXPECT_EQ(on(loops[1],
               [](transport::RecvStream& recv) -> asio::awaitable<std::string> {
                 std::string out;
                 std::vector<std::uint8_t> buf(10000);
                 while (out.size() < 10000) {
                   auto n = co_await recv.read_some(std::span(buf).first(10000 - out.size()));
                   if (!n || *n == 0) break;
                   out.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
                 }
                 co_return out;
               }(*first.responder_stream.recv)),
            before);
  // A resets its direction of the first channel.
  on(loops[0], [](transport::SendStream& send) -> asio::awaitable<void> {
    send.reset(7);
    co_return;
  }(*first.initiator_stream.send));

  // B stops reading its stream of a second channel, then A writes to it.
  Channel second = establish(*a, *b, "i2");
  on(loops[1], [](transport::RecvStream& recv) -> asio::awaitable<void> {
    recv.stop(9);
    co_return;
  }(*second.responder_stream.recv));
  (void)on(loops[0], second.initiator_stream.send->write_all(bytes_of(before)));

  // Both channels still carry B's direction to A.
  for (Channel* ch : {&first, &second}) {
    (void)on(loops[1], ch->responder_stream.send->write_all(bytes_of("back")));
    std::array<std::uint8_t, 16> buf{};
    auto n = on(loops[0], ch->initiator_stream.recv->read_some(buf));
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), "back");
  }
  std::this_thread::sleep_for(50ms);
  stop_loops();
  EXPECT_EQ(log.count("----> Error reading from initiator recv stream: stream reset by peer "
                      "(code 7)"),
            1);
  EXPECT_EQ(log.count("----> Error writing to responder send stream: stream stopped by peer "
                      "(code 9)"),
            1);
  auto counts = records_now();
  EXPECT_EQ(counts.size(), 2u);  // the two Start records; nothing ended
}

// Connections of one end arriving and leaving on both loops at once, over a bound of two
// connections per end (so the edge closes the oldest, often one of the other loop), while a
// channel across the loops opens and closes again and again: the registries end empty and
// consistent.
TEST_F(CrossLoop, RegistriesUsedFromBothLoopsAtOnce) {
  EndLimits limits;
  limits.connections_per_end = 2;
  relay.end_admission = std::make_shared<EndAdmission>(limits);
  auto a = connect("A", 0);
  auto b = connect("B", 1);
  const std::uint64_t closed_before =
      metrics::edge().end_limit_hits[metrics::EndLimit::ConnectionsPerEnd].value();

  auto storm = [this](int loop, std::uint64_t first_id) -> asio::awaitable<void> {
    std::deque<std::pair<test::MemoryConnection, transport::BidiStream>> held;
    for (int i = 0; i < 150; ++i) {
      auto conn = test::make_memory_connection(loops[loop].get_executor(), first_id + i, 256 * 1024,
                                               /*threaded=*/true);
      conn.edge->set_peer_identity(
          {.has_certificate = true, .has_subject_alt_name = true, .dns_names = {"S"}});
      spawn_detached(
          loops[loop].get_executor(),
          handle_incoming_session(std::make_shared<test::MemoryIncoming>(conn.edge), relay));
      auto control = co_await conn.end->accept_bi();
      if (!control) continue;
      held.emplace_back(std::move(conn), std::move(*control));
      if (held.size() > 3) {
        auto& [oldest, stream] = held.front();
        if (i % 2) {
          (void)co_await stream.send->finish();
        } else {
          oldest.end->close();
        }
        held.pop_front();
      }
      if (i % 8 == 0) co_await test::sleep_for(1ms);
    }
    for (auto& [conn, stream] : held) conn.end->close();
  };
  auto storm0 = asio::co_spawn(loops[0], storm(0, 10'000), asio::use_future);
  auto storm1 = asio::co_spawn(loops[1], storm(1, 20'000), asio::use_future);
  for (int i = 0; i < 15; ++i) {
    const std::string ia = fmt::format("ia{}", i);
    Channel ch = establish(*a, *b, ia);
    close_channel(*a, *b, ch, ia);
  }
  ASSERT_EQ(storm0.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(storm1.wait_for(20s), std::future_status::ready);
  storm0.get();
  storm1.get();

  for (int i = 0; i < 5000 && on(loops[1], relay.connected_ends->connection_count("S")) != 0; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(on(loops[1], relay.connected_ends->connection_count("S")), 0u);
  EXPECT_FALSE(on(loops[0], relay.directory->find_end("S")));
  EXPECT_EQ(on(loops[0], relay.connected_ends->end_count()), 2u);  // A and B
  EXPECT_EQ(sessions(), 0u);
  EXPECT_EQ(relay.end_admission->open_response_waits("B"), 0u);
  EXPECT_GT(metrics::edge().end_limit_hits[metrics::EndLimit::ConnectionsPerEnd].value(),
            closed_before);
  EXPECT_EQ(records_now().size(), 30u);  // a Start and an End per channel
  stop_loops();
}

// A responder that does not read its control stream, sent open requests from an end of the other
// loop as fast as that end can: the messages travelling to its loop and those queued there stay
// within the queue's bound, and once over it the responder is closed.
TEST_F(CrossLoop, DeliveriesFromAnotherLoopToAnEndThatDoesNotReadAreBounded) {
  EndLimits limits;
  limits.control_queue_messages = 8;
  limits.control_queue_bytes = 4096;
  limits.pending_sessions_per_end = 100'000;
  limits.open_requests_per_second = 1'000'000;
  relay.end_admission = std::make_shared<EndAdmission>(limits);
  auto a = connect("A", 0);
  auto b = connect("B", 1, /*reads=*/false);
  const std::uint64_t hits_before =
      metrics::edge().end_limit_hits[metrics::EndLimit::ControlQueue].value();
  auto entry = on(loops[1], relay.connected_ends->find_end("B"));
  ASSERT_TRUE(entry);
  std::shared_ptr<ControlQueue> queue = entry->control_queue;
  entry.reset();

  std::string flood;
  for (int i = 0; i < 2000; ++i) flood += build_open_request("ch", fmt::format("f{}", i));
  std::atomic<bool> flooding{true};
  auto flooded = asio::co_spawn(
      loops[0],
      [&]() -> asio::awaitable<void> {
        (void)co_await a->control.send->write_all(bytes_of(flood));
        flooding = false;
      },
      asio::use_future);
  std::size_t most_queued = 0;
  while (flooding) {
    most_queued =
        std::max(most_queued, on(loops[1], [](ControlQueue& q) -> asio::awaitable<std::size_t> {
                   co_return q.queued_messages();
                 }(*queue)));
  }
  ASSERT_EQ(flooded.wait_for(20s), std::future_status::ready);
  for (int i = 0; i < 2000 && on(loops[1], relay.directory->find_end("B")); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(on(loops[1], relay.directory->find_end("B")));
  EXPECT_FALSE(on(loops[1], b->conn.end->open_bi()).ok());  // its connection was closed
  EXPECT_LE(most_queued, 8u);
  EXPECT_GT(metrics::edge().end_limit_hits[metrics::EndLimit::ControlQueue].value(), hits_before);
  queue.reset();
  stop_loops();
}

}  // namespace
}  // namespace mce::relay
