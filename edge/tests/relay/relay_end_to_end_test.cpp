// The relay driven through its per-connection task over the in-memory transport: ends connect,
// open, establish, move bytes, close and disconnect as real ends would.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <deque>
#include <map>
#include <random>

#include "log_capture.h"
#include "memory_transport.h"
#include "relay/channel_relay.h"
#include "relay/channel_stop.h"
#include "relay/connection.h"
#include "relay/control_messages.h"
#include "relay/control_queue.h"
#include "relay/input_log.h"
#include "relay/local_directory.h"
#include "relay/spawn.h"
#include "test_util.h"

namespace mce::relay {
namespace {

using namespace std::chrono_literals;
using test::run;
using test::settle;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// One end as the test drives it: its connection, the control stream the edge opened to it and
// everything that arrived there so far.
struct End {
  std::string uuid;
  test::MemoryConnection conn;
  transport::BidiStream control;
  std::deque<std::string> inbox;
  std::vector<std::string> received;  // everything that arrived, in order, never taken
  bool control_closed = false;

  asio::awaitable<void> send(std::string message) {
    auto r = co_await control.send->write_all(bytes_of(message));
    EXPECT_TRUE(r.ok());
  }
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
      end->received.push_back(end->inbox.back());
      pending.erase(0, pos + 4);
    }
  }
  end->control_closed = true;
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

asio::awaitable<void> write_and_finish(transport::SendStream& send, std::string data) {
  // Odd-sized pieces, so chunking on the way is visible in the result only if it corrupts.
  std::size_t off = 0;
  while (off < data.size()) {
    std::size_t n = std::min<std::size_t>(100000, data.size() - off);
    auto r = co_await send.write_all(bytes_of(std::string_view(data).substr(off, n)));
    if (!r) throw std::runtime_error(r.message());
    off += n;
  }
  (void)co_await send.finish();
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

class RelayEndToEnd : public testing::Test {
 protected:
  RelayEndToEnd() {
    relay.stream_pair_wait = 300ms;
    relay.session_log = [this](std::string_view event, const ChannelSession& s) {
      records.push_back(fmt::format("{} {} {} {}", event, text_or_empty(s.channel_uuid),
                                    s.initiator_to_responder_bytes->load(),
                                    s.responder_to_initiator_bytes->load()));
    };
    testing::internal::CaptureStdout();
    relay.channel_mapper.update_authorizations(
        {ChannelAuthorization{"ch", "A", "B", 6, 443},
         ChannelAuthorization{"ch2", "A", "B", 17, std::nullopt}});
    testing::internal::GetCapturedStdout();
  }

  // `reads`: whether the end reads its control stream; one that does not gets a small pipe there,
  // which what the edge writes soon fills.
  std::shared_ptr<End> connect(const std::string& uuid, bool reads = true) {
    auto end = std::make_shared<End>();
    end->uuid = uuid;
    end->conn = reads ? test::make_memory_connection(io.get_executor(), next_connection_id++)
                      : test::make_memory_connection(io.get_executor(), next_connection_id++, 512);
    end->conn.edge->set_peer_identity(
        {.has_certificate = true, .has_subject_alt_name = true, .dns_names = {uuid}});
    spawn_detached(
        io.get_executor(),
        handle_incoming_session(std::make_shared<test::MemoryIncoming>(end->conn.edge), relay));
    auto control = run(io, end->conn.end->accept_bi());
    EXPECT_TRUE(control.ok());
    end->control = std::move(control.value());
    if (reads) spawn_detached(io.get_executor(), read_control(end));
    settle(io);
    return end;
  }

  std::string next_message(End& end) {
    for (int i = 0; i < 200 && end.inbox.empty(); ++i) settle(io, 5ms);
    if (end.inbox.empty()) return "<nothing>";
    std::string m = std::move(end.inbox.front());
    end.inbox.pop_front();
    return m;
  }

  std::size_t sessions() { return run(io, relay.session_list->session_count()); }

  // A opens "ch" as instance `ia`; B accepts on a stream it opens. Returns A's and B's streams.
  struct Channel {
    std::string responder_instance_id;
    transport::BidiStream initiator_stream, responder_stream;
  };
  Channel establish(End& a, End& b, const std::string& ia, const std::string& channel = "ch") {
    run(io, a.send(build_open_request(channel, ia)));
    std::string forwarded = next_message(b);
    EXPECT_EQ(recognise_control_message(forwarded), ControlMessageKind::OpenRequest);
    EXPECT_EQ(open_request_channel_uuid(forwarded), channel);
    Channel ch;
    ch.responder_instance_id = get_header_value(forwarded, "Channel-Instance-Id").value_or("");
    EXPECT_EQ(forwarded, build_open_request(channel, ch.responder_instance_id));
    auto stream = run(io, b.conn.end->open_bi());
    EXPECT_TRUE(stream.ok());
    ch.responder_stream = std::move(stream.value());
    const auto id = std::to_string(ch.responder_stream.send->id());
    run(io, b.send(build_open_response(ch.responder_instance_id, id, id)));
    std::string response = next_message(a);
    auto accepted = run(io, a.conn.end->accept_bi());
    EXPECT_TRUE(accepted.ok());
    ch.initiator_stream = std::move(accepted.value());
    EXPECT_EQ(response, build_open_response(ia, ch.initiator_stream.recv->id(),
                                            ch.initiator_stream.send->id()));
    return ch;
  }

  asio::io_context io;
  RelayObjects relay;
  std::vector<std::string> records;
  std::uint64_t next_connection_id = 100;
};

TEST_F(RelayEndToEnd, OpenEstablishRelayBothWaysHalfCloseAndClose) {
  auto a = connect("A");
  auto b = connect("B");
  EXPECT_EQ(run(io, relay.connected_ends->end_count()), 2u);
  test::LogCapture log;
  Channel ch = establish(*a, *b, "ia");

  ASSERT_EQ(ch.responder_instance_id.size(), 36u);
  EXPECT_EQ(ch.responder_instance_id[14], '4');
  EXPECT_EQ(records, (std::vector<std::string>{"Start ch 0 0"}));

  // Both directions at once, byte for byte; A ends its direction first.
  const std::string up = random_bytes(3'000'000 + 7, 1), down = random_bytes(2'500'000 + 3, 2);
  std::optional<std::string> got_up, got_down;
  asio::co_spawn(io, write_and_finish(*ch.initiator_stream.send, up), asio::detached);
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { got_up = co_await read_all(*ch.responder_stream.recv); },
      asio::detached);
  run(io, [&]() -> asio::awaitable<void> {
    while (!got_up) co_await test::sleep_for(1ms);
  }());
  ASSERT_EQ(got_up->size(), up.size());
  EXPECT_TRUE(*got_up == up);
  // Half-close: the other direction still carries data after the first one ended.
  asio::co_spawn(io, write_and_finish(*ch.responder_stream.send, down), asio::detached);
  got_down = run(io, read_all(*ch.initiator_stream.recv));
  EXPECT_TRUE(*got_down == down);

  auto session = run(io, relay.session_list->find_session([](auto&) { return true; }));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->initiator_to_responder_bytes->load(), up.size());
  EXPECT_EQ(session->responder_to_initiator_bytes->load(), down.size());
  EXPECT_TRUE(session->initiator_streams && session->responder_streams);
  EXPECT_GT(session->last_activity_ms->load(), 0u);
  EXPECT_EQ(log.count("----> Recv stream closed on initiator side"), 1);
  EXPECT_EQ(log.count("<---- Recv stream closed on responder side"), 1);

  // Close by the initiator: forwarded unchanged to B; B's answer goes back to A with A's id.
  run(io, a->send(build_close_request("ch", "ia")));
  EXPECT_EQ(next_message(*b), build_close_request("ch", "ia"));
  EXPECT_EQ(sessions(), 1u);
  run(io, b->send(build_close_response(ch.responder_instance_id)));
  EXPECT_EQ(next_message(*a), build_close_response("ia"));
  EXPECT_EQ(sessions(), 0u);
  EXPECT_EQ(records.back(), fmt::format("End ch {} {}", up.size(), down.size()));
  // A second answer finds nothing.
  run(io, a->send(build_close_response("ia")));
  settle(io);
  EXPECT_EQ(log.count("[CHANNEL SESSION] [ERROR] No matching channel session found for close "
                      "response"),
            1);
  EXPECT_EQ(records.size(), 2u);
}

TEST_F(RelayEndToEnd, CloseByResponderIsForwardedWithItsOwnId) {
  auto a = connect("A");
  auto b = connect("B");
  Channel ch = establish(*a, *b, "ia");
  run(io, b->send(build_close_request("ch", ch.responder_instance_id)));
  EXPECT_EQ(next_message(*a), build_close_request("ch", ch.responder_instance_id));
  run(io, a->send(build_close_response("ia")));
  EXPECT_EQ(next_message(*b), build_close_response(ch.responder_instance_id));
  EXPECT_EQ(sessions(), 0u);
}

TEST_F(RelayEndToEnd, UnknownCloseIsAnsweredWith404OnTheRequestersStream) {
  auto a = connect("A");
  auto b = connect("B");
  test::LogCapture log;
  run(io, a->send(build_close_request("nope", "inst-9")));
  EXPECT_EQ(next_message(*a),
            "MossyConduit/1.1 404 Not Found\r\nChannel-Instance-Id: inst-9\r\n\r\n");
  settle(io);
  EXPECT_TRUE(b->inbox.empty());
  EXPECT_EQ(log.count("[CHANNEL SESSION] [INFO] Requested Channel UUID: nope, Instance ID: inst-9"),
            1);
}

// Forwards to the local directory and notes each delivery, by end.
class RecordingDirectory : public Directory {
 public:
  explicit RecordingDirectory(const RelayObjects& relay)
      : inner_(relay.connected_ends, relay.pending_stream_pairs, relay.stream_pair_waiters) {}
  asio::awaitable<void> register_end(std::string end_uuid,
                                     std::shared_ptr<transport::Session> connection,
                                     SharedSend control_send, EndLimits limits) override {
    return inner_.register_end(std::move(end_uuid), std::move(connection), std::move(control_send),
                               limits);
  }
  asio::awaitable<void> unregister_end(std::string end_uuid, std::uint64_t connection_id) override {
    return inner_.unregister_end(std::move(end_uuid), connection_id);
  }
  asio::awaitable<std::optional<EndContact>> find_end(std::string end_uuid) override {
    return inner_.find_end(std::move(end_uuid));
  }
  asio::awaitable<std::optional<EndContact>> find_end_by_connection(
      std::uint64_t connection_id) override {
    return inner_.find_end_by_connection(connection_id);
  }
  bool deliver(const EndContact& to, std::string message) override {
    delivered[to.end_uuid].push_back(message);
    return inner_.deliver(to, std::move(message));
  }
  asio::awaitable<void> offer_stream(StreamPairKey key, StreamPair pair) override {
    return inner_.offer_stream(std::move(key), std::move(pair));
  }
  asio::awaitable<ClaimResult> claim_stream(StreamPairKey key,
                                            std::chrono::steady_clock::duration wait) override {
    return inner_.claim_stream(std::move(key), wait);
  }
  asio::awaitable<std::size_t> release_streams(std::uint64_t connection_id) override {
    return inner_.release_streams(connection_id);
  }

  std::map<std::string, std::vector<std::string>> delivered;

 private:
  LocalDirectory inner_;
};

// What an end receives on its control stream is exactly what the handlers handed the directory
// for it: no handler writes to another end's control stream by itself, so the directory can
// carry each message to the loop the end lives on.
TEST_F(RelayEndToEnd, EveryMessageToAnEndGoesThroughTheDirectory) {
  auto directory = std::make_shared<RecordingDirectory>(relay);
  relay.directory = directory;
  auto a = connect("A");
  auto b = connect("B");
  Channel ch = establish(*a, *b, "ia");
  run(io, a->send(build_close_request("nope", "inst-9")));
  EXPECT_EQ(next_message(*a),
            "MossyConduit/1.1 404 Not Found\r\nChannel-Instance-Id: inst-9\r\n\r\n");
  run(io, b->send(build_close_request("ch", ch.responder_instance_id)));
  EXPECT_EQ(next_message(*a), build_close_request("ch", ch.responder_instance_id));
  run(io, a->send(build_close_response("ia")));
  EXPECT_EQ(next_message(*b), build_close_response(ch.responder_instance_id));
  EXPECT_EQ(sessions(), 0u);

  EXPECT_EQ(a->received.size(), 3u);
  EXPECT_EQ(b->received.size(), 2u);
  EXPECT_EQ(directory->delivered["A"], a->received);
  EXPECT_EQ(directory->delivered["B"], b->received);
}

// Only the end an instance id belongs to may act for it; to anyone else the channel looks
// unknown.
TEST_F(RelayEndToEnd, ForeignEndsCannotOpenCloseOrAnswerForAChannel) {
  auto a = connect("A");
  auto b = connect("B");
  auto c = connect("C");
  test::LogCapture log;

  // Open requests from the responder end or a stranger.
  run(io, b->send(build_open_request("ch", "x")));
  run(io, c->send(build_open_request("ch", "x")));
  settle(io);
  EXPECT_EQ(log.count("[CHANNEL SESSION] [ERROR] Channel UUID not found: ch"), 2);
  EXPECT_EQ(sessions(), 0u);
  EXPECT_TRUE(b->inbox.empty());

  Channel ch = establish(*a, *b, "ia");
  // A stranger's close request naming A's instance id: 404 to the stranger, nothing to B.
  run(io, c->send(build_close_request("ch", "ia")));
  EXPECT_EQ(next_message(*c), build_not_found_response("ia"));
  // A stranger's close response or open response naming B's id changes nothing.
  run(io, c->send(build_close_response(ch.responder_instance_id)));
  run(io, c->send(build_open_response(ch.responder_instance_id, "0", "0")));
  // The initiator cannot answer in the responder's place either.
  run(io, a->send(build_open_response(ch.responder_instance_id, "0", "0")));
  settle(io);
  EXPECT_EQ(log.count("No matching channel session found for close response"), 1);
  EXPECT_EQ(log.count("No matching channel session found for Channel-Instance-Id"), 2);
  EXPECT_TRUE(a->inbox.empty());
  EXPECT_TRUE(b->inbox.empty());
  EXPECT_EQ(sessions(), 1u);
  EXPECT_EQ(records.size(), 1u);  // only the "Start"
}

TEST_F(RelayEndToEnd, OpenRequestFailures) {
  auto a = connect("A");
  test::LogCapture log;
  run(io, a->send("POST /channel/ MossyConduit/1.1\r\n\r\n"));
  run(io, a->send("POST /channel/unknown MossyConduit/1.1\r\nChannel-Instance-Id: i\r\n\r\n"));
  run(io, a->send("POST /channel/ch MossyConduit/1.1\r\nAuthorization: Bearer x\r\n\r\n"));
  run(io, a->send(build_open_request("ch", "i")));  // B is not connected
  settle(io);
  EXPECT_EQ(log.count("[CHANNEL SESSION] [ERROR] Invalid Channel UUID"), 1);
  EXPECT_EQ(log.count("[CHANNEL SESSION] [ERROR] Channel UUID not found: unknown"), 1);
  EXPECT_EQ(log.count("[CHANNEL SESSION] [ERROR] Channel-Instance-Id header missing"), 1);
  EXPECT_EQ(log.count("[CHANNEL SESSION] [ERROR] Peer End not found: B"), 1);
  EXPECT_EQ(sessions(), 0u);
}

TEST_F(RelayEndToEnd, DispatchOfUnknownMessages) {
  auto a = connect("A");
  test::LogCapture log;
  run(io, a->send("HELLO\r\n\r\n"));
  run(io, a->send("MossyConduit/1.1 404 Not Found\r\nChannel-Instance-Id: x\r\n\r\n"));
  run(io, a->send("MossyConduit/1.1 500 Oops\r\nRequest: CloseChannel\r\n\r\n"));
  settle(io);
  EXPECT_EQ(log.count("[PACKET HANDLER] [ERROR] Unknown control packet type"), 1);
  EXPECT_EQ(log.count("[PACKET HANDLER] [ERROR] Unknown Request-Type in MossyConduit Response"), 1);
  EXPECT_EQ(log.count("[CHANNEL SESSION] [ERROR] Close Channel failed with status code: 500"), 1);
}

TEST_F(RelayEndToEnd, OpenResponseFailuresLeaveTheSessionRequested) {
  auto a = connect("A");
  auto b = connect("B");
  test::LogCapture log;
  run(io, a->send(build_open_request("ch", "ia")));
  std::string rid = get_header_value(next_message(*b), "Channel-Instance-Id").value_or("");
  run(io, b->send(build_open_response(rid, "4", "4", 500)));
  run(io, b->send("MossyConduit/1.1\r\nRequest: OpenChannel\r\n\r\n"));
  // Stream ids that name no stream: the wait for it runs out.
  run(io, b->send(build_open_response(rid, "12", "12")));
  settle(io, 500ms);
  EXPECT_EQ(log.count("[CHANNEL SESSION] [ERROR] Open Channel failed with status code: 500"), 1);
  EXPECT_EQ(log.count("[CHANNEL SESSION] [ERROR] Open Channel failed with status code: 0"), 1);
  EXPECT_EQ(log.count("[CHANNEL SESSION] [ERROR] Timed out (30s) waiting for stream pair for key: "
                      "connection-101-send-12-recv-12"),
            1);
  EXPECT_TRUE(run(io, relay.stream_pair_waiters->lock())->empty());
  EXPECT_TRUE(a->inbox.empty());
  auto session = run(io, relay.session_list->find_session([](auto&) { return true; }));
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->responder_streams);
}

// The responder's stream may arrive after its open response: the claim is served while waiting.
TEST_F(RelayEndToEnd, StreamArrivingAfterTheOpenResponseIsStillPaired) {
  relay.stream_pair_wait = 5s;
  auto a = connect("A");
  auto b = connect("B");
  run(io, a->send(build_open_request("ch", "ia")));
  std::string rid = get_header_value(next_message(*b), "Channel-Instance-Id").value_or("");
  run(io, b->send(build_open_response(rid, "0", "0")));  // B's first stream will have id 0
  settle(io, 50ms);
  EXPECT_TRUE(a->inbox.empty());
  auto stream = run(io, b->conn.end->open_bi());
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ(recognise_control_message(next_message(*a)), ControlMessageKind::OpenResponse);
  auto initiator = run(io, a->conn.end->accept_bi());
  ASSERT_TRUE(initiator.ok());
  run(io, write_and_finish(*stream->send, "hello"));
  EXPECT_EQ(run(io, read_all(*initiator->recv)), "hello");
}

TEST_F(RelayEndToEnd, DisconnectEndsSessionsAndReleasesParkedStreams) {
  auto a = connect("A");
  auto b = connect("B");
  Channel ch = establish(*a, *b, "ia");
  run(io, a->send(build_open_request("ch2", "ia2")));
  EXPECT_EQ(recognise_control_message(next_message(*b)), ControlMessageKind::OpenRequest);
  // B parks a stream it never names.
  auto parked = run(io, b->conn.end->open_bi());
  ASSERT_TRUE(parked.ok());
  settle(io);
  EXPECT_EQ(run(io, relay.pending_stream_pairs->lock())->size(), 1u);
  EXPECT_EQ(sessions(), 2u);

  test::LogCapture log;
  (void)run(io, b->control.send->finish());  // B ends its control stream, connection stays
  settle(io);
  EXPECT_EQ(sessions(), 0u);
  EXPECT_EQ(records, (std::vector<std::string>{"Start ch 0 0", "End ch 0 0", "End ch2 0 0"}));
  EXPECT_FALSE(run(io, relay.connected_ends->find_end("B")));
  EXPECT_TRUE(run(io, relay.pending_stream_pairs->lock())->empty());
  std::uint8_t byte;
  auto n = run(io, parked->recv->read_some(std::span(&byte, 1)));
  EXPECT_TRUE(n.ok() && *n == 0);  // the parked stream was let go
  EXPECT_EQ(log.count("[BASE WEBTRANSPORT] [INFO] Client closed the connection"), 1);
  EXPECT_EQ(log.count("[BASE WEBTRANSPORT] [INFO] Ending handle_connection for connection: 101"),
            1);
  EXPECT_EQ(log.count("[CHANNEL SESSION] [INFO] Connection closed: 101, removing it from "
                      "registrations"),
            1);
}

TEST_F(RelayEndToEnd, ReconnectReplacesEntryAndOldCleanUpKeepsIt) {
  auto a_old = connect("A");
  auto a_new = connect("A");
  EXPECT_EQ(run(io, relay.connected_ends->find_end("A"))->connection->connection_id(), 101u);
  a_old->conn.end->close();  // connection lost: read error on the old control stream
  settle(io);
  auto entry = run(io, relay.connected_ends->find_end("A"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->connection->connection_id(), 101u);
  // The old connection is gone from the registry, so it cannot act for A any more, while the
  // new one can.
  auto b = connect("B");
  Channel ch = establish(*a_new, *b, "ia");
  EXPECT_FALSE(ch.responder_instance_id.empty());
}

// An end that has reconnected keeps the channels of its new connection when its old connection
// ends: only the channels that ran over the old connection end with it. Either side may be the
// one that reconnected.
class ReconnectedEnd : public RelayEndToEnd, public testing::WithParamInterface<bool> {};

TEST_P(ReconnectedEnd, OldConnectionEndingLeavesTheNewConnectionsChannels) {
  const bool initiator_reconnects = GetParam();
  auto a = connect("A");
  auto b = connect("B");
  establish(*a, *b, "i-old");
  auto a2 = initiator_reconnects ? connect("A") : a;
  auto b2 = initiator_reconnects ? b : connect("B");
  Channel fresh = establish(*a2, *b2, "i-new");
  ASSERT_EQ(sessions(), 2u);

  (initiator_reconnects ? a : b)->conn.end->close();
  settle(io);
  EXPECT_EQ(sessions(), 1u);
  EXPECT_EQ(records, (std::vector<std::string>{"Start ch 0 0", "Start ch 0 0", "End ch 0 0"}));
  auto left = run(io, relay.session_list->find_session([](auto&) { return true; }));
  ASSERT_TRUE(left);
  EXPECT_EQ(left->initiator_instance_id, "i-new");

  // The new connection's channel still carries bytes both ways.
  run(io, write_and_finish(*fresh.initiator_stream.send, "up"));
  EXPECT_EQ(run(io, read_all(*fresh.responder_stream.recv)), "up");
  run(io, write_and_finish(*fresh.responder_stream.send, "down"));
  EXPECT_EQ(run(io, read_all(*fresh.initiator_stream.recv)), "down");
}

INSTANTIATE_TEST_SUITE_P(Sides, ReconnectedEnd, testing::Bool(),
                         [](const auto& info) { return info.param ? "Initiator" : "Responder"; });

// A reader that does not read stalls only its own channel; the edge buffers no more than the
// transport windows.
TEST_F(RelayEndToEnd, SlowReaderStallsOnlyItsOwnChannel) {
  auto a = connect("A");
  auto b = connect("B");
  Channel stalled = establish(*a, *b, "i1");
  Channel moving = establish(*a, *b, "i2", "ch2");

  bool stalled_done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await write_and_finish(*stalled.initiator_stream.send, random_bytes(8'000'000, 3));
        stalled_done = true;
      },
      asio::detached);
  const std::string data = random_bytes(2'000'000, 4);
  asio::co_spawn(io, write_and_finish(*moving.initiator_stream.send, data), asio::detached);
  EXPECT_TRUE(run(io, read_all(*moving.responder_stream.recv)) == data);
  settle(io, 50ms);
  EXPECT_FALSE(stalled_done);
  auto session = run(io, relay.session_list->find_session(
                             [](const ChannelSession& s) { return s.channel_uuid == "ch"; }));
  // What has passed the edge is at most what the responder's pipe holds plus one chunk.
  EXPECT_LE(session->initiator_to_responder_bytes->load(), 256u * 1024 + kTransferChunkSize);
}

// A session that leaves the list stops relaying: what each end wrote before arrives whole, nothing
// written afterwards passes the edge, both streams end towards each end, and the End record counts
// exactly what was relayed. (The reaper's forced removal: session_reaper_test.cpp.)
struct Removal {
  const char* name;
  // How the streams end towards the ends: FIN after the relayed bytes, or RESET with this code;
  // the ends' own directions are stopped (STOP_SENDING) with `stop_code`.
  std::optional<std::uint32_t> reset_code;
  std::uint32_t stop_code;
  friend void PrintTo(const Removal& r, std::ostream* os) { *os << r.name; }
};

class RemovedSession : public RelayEndToEnd, public testing::WithParamInterface<Removal> {
 protected:
  void remove(End& a, End& b, const Channel& ch) {
    const std::string name = GetParam().name;
    if (name == "close-request-and-response") {
      run(io, a.send(build_close_request("ch", "ia")));
      EXPECT_EQ(next_message(b), build_close_request("ch", "ia"));
      run(io, b.send(build_close_response(ch.responder_instance_id)));
      EXPECT_EQ(next_message(a), build_close_response("ia"));
    } else if (name == "initiator-control-stream-ends") {
      (void)run(io, a.control.send->finish());  // the connection itself stays up
    } else {
      (void)run(io, b.control.send->finish());
    }
    settle(io);
    EXPECT_EQ(sessions(), 0u);
  }
};

asio::awaitable<std::string> read_exactly(transport::RecvStream& recv, std::size_t size) {
  std::string out;
  std::vector<std::uint8_t> buf(size);
  while (out.size() < size) {
    auto n = co_await recv.read_some(std::span(buf).first(size - out.size()));
    if (!n || *n == 0) break;
    out.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return out;
}

TEST_P(RemovedSession, RelaysNothingMoreEndsBothStreamsAndCountsWhatWasRelayed) {
  const Removal& removal = GetParam();
  auto a = connect("A");
  auto b = connect("B");
  Channel ch = establish(*a, *b, "ia");
  const std::string up = random_bytes(10'000, 11), down = random_bytes(7'000, 12);
  run(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE((co_await ch.initiator_stream.send->write_all(bytes_of(up))).ok());
    EXPECT_TRUE((co_await ch.responder_stream.send->write_all(bytes_of(down))).ok());
  }());
  EXPECT_EQ(run(io, read_exactly(*ch.responder_stream.recv, up.size())), up);
  EXPECT_EQ(run(io, read_exactly(*ch.initiator_stream.recv, down.size())), down);

  remove(*a, *b, ch);
  EXPECT_EQ(records.back(), fmt::format("End ch {} {}", up.size(), down.size()));

  // Each end's own direction was stopped: what it writes now is refused, and none of it reaches
  // the other end, whose stream has ended.
  const std::string after = random_bytes(15'000, 13);
  const std::string refused = fmt::format("stream stopped by peer (code {})", removal.stop_code);
  for (auto* stream : {&ch.initiator_stream, &ch.responder_stream}) {
    auto written = run(io, stream->send->write_all(bytes_of(after)));
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.message(), refused);
  }
  settle(io);
  for (auto* stream : {&ch.responder_stream, &ch.initiator_stream}) {
    std::vector<std::uint8_t> buf(after.size());
    auto n = run(io, stream->recv->read_some(buf));
    if (removal.reset_code) {
      ASSERT_FALSE(n.ok());
      EXPECT_EQ(n.message(), fmt::format("stream reset by peer (code {})", *removal.reset_code));
    } else {
      ASSERT_TRUE(n.ok());
      EXPECT_EQ(*n, 0u);  // FIN right after the relayed bytes
    }
  }
  EXPECT_EQ(records.back(), fmt::format("End ch {} {}", up.size(), down.size()));
  EXPECT_EQ(records.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Removals, RemovedSession,
                         testing::Values(Removal{"close-request-and-response", std::nullopt,
                                                 kChannelClosedCode},
                                         Removal{"initiator-control-stream-ends",
                                                 kChannelEndGoneCode, kChannelEndGoneCode},
                                         Removal{"responder-control-stream-ends",
                                                 kChannelEndGoneCode, kChannelEndGoneCode}),
                         [](const testing::TestParamInfo<Removal>& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// An end that finished its direction and then went away (its control stream ended, as when it
// closes its connection) still has every byte it sent, and the FIN, delivered to the other end,
// which had not read them yet; only the direction towards the gone end is stopped.
TEST_F(RelayEndToEnd, AFinishedDirectionIsDeliveredWhenItsEndGoes) {
  auto a = connect("A");
  auto b = connect("B");
  Channel ch = establish(*a, *b, "ia");
  const std::string down = random_bytes(100'000, 21);
  run(io, write_and_finish(*ch.responder_stream.send, down));
  settle(io);
  (void)run(io, b->control.send->finish());
  settle(io);
  EXPECT_EQ(sessions(), 0u);
  EXPECT_EQ(run(io, read_all(*ch.initiator_stream.recv)), down);
  auto written = run(io, ch.initiator_stream.send->write_all(bytes_of(down)));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.message(),
            fmt::format("stream stopped by peer (code {})", kChannelEndGoneCode));
}

// Closed by both ends while the responder was not reading its stream: the chunk still waiting for
// room there is not relayed, and the responder's stream is reset rather than finished (a FIN
// would present the cut-short stream as whole).
TEST_F(RelayEndToEnd, ClosedWhileTheReceiverDoesNotReadResetsItsStream) {
  auto a = connect("A");
  auto b = connect("B");
  Channel ch = establish(*a, *b, "ia");
  bool writer_done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        (void)co_await ch.initiator_stream.send->write_all(bytes_of(random_bytes(2'000'000, 5)));
        writer_done = true;
      },
      asio::detached);
  settle(io, 50ms);
  ASSERT_FALSE(writer_done);  // B's stream is full; the edge waits to hand on its next chunk
  run(io, a->send(build_close_request("ch", "ia")));
  EXPECT_EQ(next_message(*b), build_close_request("ch", "ia"));
  run(io, b->send(build_close_response(ch.responder_instance_id)));
  EXPECT_EQ(next_message(*a), build_close_response("ia"));
  settle(io);
  EXPECT_TRUE(writer_done);  // A's direction was stopped: its write fails instead of waiting
  std::vector<std::uint8_t> buf(1000);
  auto n = run(io, ch.responder_stream.recv->read_some(buf));
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.message(),
            fmt::format("stream reset by peer (code {})", kChannelClosedUndeliveredCode));
  // Counted: what B's stream took (its 256 KiB pipe, passed by less than a chunk), not the chunk
  // that waited.
  const std::string& end_record = records.back();
  ASSERT_TRUE(end_record.starts_with("End ch ") && end_record.ends_with(" 0")) << end_record;
  const std::uint64_t counted = std::stoull(end_record.substr(7));
  EXPECT_GE(counted, 256u * 1024);
  EXPECT_LT(counted, 256u * 1024 + kTransferChunkSize);
}

TEST(IdentifyEnd, LastDnsNameOfTheLeafWins) {
  struct Case {
    const char* name;
    transport::PeerIdentity identity;
    std::string uuid;
    std::vector<std::string> log;
  } cases[] = {
      {"one DNS name",
       {true, true, {"u-1"}},
       "u-1",
       {"[CHANNEL SESSION] [INFO] Client Certificate Checking",
        "[CHANNEL SESSION] [INFO] Client SAN DNS: u-1"}},
      {"two DNS names",
       {true, true, {"u-1", "u-2"}},
       "u-2",
       {"[CHANNEL SESSION] [INFO] Client Certificate Checking",
        "[CHANNEL SESSION] [INFO] Client SAN DNS: u-1",
        "[CHANNEL SESSION] [INFO] Client SAN DNS: u-2"}},
      {"names of other kinds only",
       {true, true, {}},
       "",
       {"[CHANNEL SESSION] [INFO] Client Certificate Checking"}},
      {"no SAN",
       {true, false, {}},
       "",
       {"[CHANNEL SESSION] [INFO] Client Certificate Checking",
        "[CHANNEL SESSION] [INFO] No Subject Alternative Name found"}},
      {"no certificate", {}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    EXPECT_EQ(identify_end(c.identity), c.uuid);
    EXPECT_EQ(log.lines(), c.log);
  }
}

TEST_F(RelayEndToEnd, FailedSessionAcceptEndsTheTask) {
  auto conn = test::make_memory_connection(io.get_executor(), 7);
  test::LogCapture log;
  run(io, handle_incoming_session(
              std::make_shared<test::MemoryIncoming>(conn.edge, "handshake failed"), relay));
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "[CHANNEL SESSION] [INFO] New incoming session from: [::ffff:127.0.0.1]:50000",
                "[CHANNEL SESSION] [ERROR] Error accepting incoming session: handshake failed"}));
  EXPECT_EQ(run(io, relay.connected_ends->end_count()), 0u);
}

// Small limits, so a test can reach them.
class RelayEndToEndLimits : public RelayEndToEnd {
 protected:
  RelayEndToEndLimits() {
    relay.end_admission = std::make_shared<EndAdmission>(EndLimits{5, 20});
    testing::internal::CaptureStdout();
    relay.channel_mapper.update_authorizations({ChannelAuthorization{"ch", "A", "B", 6, 443},
                                                ChannelAuthorization{"cd", "C", "D", 6, 443}});
    testing::internal::GetCapturedStdout();
  }
};

TEST_F(RelayEndToEndLimits, AFloodingEndIsBoundedWhileOtherEndsChannelsKeepWorking) {
  auto a = connect("A");
  auto b = connect("B");
  auto c = connect("C");
  auto d = connect("D");
  // A repeated open request (same instance id) is a request of its own: a second session, forwarded
  // again with a responder instance id of its own.
  test::LogCapture log;
  run(io, a->send(build_open_request("ch", "dup")));
  run(io, a->send(build_open_request("ch", "dup")));
  settle(io);
  EXPECT_EQ(sessions(), 2u);
  const auto first = get_header_value(next_message(*b), "Channel-Instance-Id");
  const auto second = get_header_value(next_message(*b), "Channel-Instance-Id");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(next_message(*b), "<nothing>");

  // A floods: 200 distinct open requests in one go. The rate bound (20/s here) admits a burst of
  // 20 (18 after the two above), the pending bound (5) keeps 5 in all; nothing else is held or
  // forwarded.
  for (int i = 0; i < 200; ++i) run(io, a->send(build_open_request("ch", fmt::format("f{}", i))));
  settle(io, 100ms);
  EXPECT_EQ(sessions(), 5u);
  std::size_t forwarded = 0;
  while (next_message(*b) != "<nothing>") ++forwarded;
  EXPECT_EQ(forwarded, 3u);  // the other two pending ones are the "dup" sessions above
  // One line per end and second, not one per refusal: the first refusal was the pending bound.
  EXPECT_EQ(log.count("[CHANNEL SESSION] [WARN] Open request refused: end A already has 5 channel "
                      "requests waiting for their responder (1 refused)"),
            1);
  EXPECT_EQ(log.count("Open request refused"), 1);

  // Meanwhile C and D open, relay and close a channel as usual.
  auto ch = establish(*c, *d, "c-1", "cd");
  const std::string payload = random_bytes(50000, 7);
  run(io, write_and_finish(*ch.initiator_stream.send, payload));
  EXPECT_EQ(run(io, read_all(*ch.responder_stream.recv)), payload);
  EXPECT_EQ(sessions(), 6u);
}

// Small bounds on what one end can make the edge hold, so a test can push each of them.
class RelayEndToEndBounds : public RelayEndToEnd {
 protected:
  RelayEndToEndBounds() {
    EndLimits limits;
    limits.control_queue_messages = 8;
    limits.control_queue_bytes = 4096;
    limits.open_response_waits_per_end = 3;
    limits.connections_per_end = 3;
    relay.end_admission = std::make_shared<EndAdmission>(limits);
  }

  bool closed(End& end) { return !run(io, end.conn.end->open_bi()).ok(); }
};

// An end that never reads its control stream but keeps sending close requests for channels that
// do not exist: each is answered with a 404 on its queue; the queue never holds more than its
// bound, and once over it the end is closed.
TEST_F(RelayEndToEndBounds, AnEndThatDoesNotReadItsControlStreamIsClosed) {
  auto c = connect("C", false);
  test::LogCapture log;
  std::size_t most_queued = 0;
  for (int i = 0; i < 2000 && !closed(*c); ++i) {
    (void)run(io, c->control.send->write_all(bytes_of(build_close_request("none", "i"))));
    settle(io, 0ms);
    if (auto entry = run(io, relay.connected_ends->find_end("C"))) {
      most_queued = std::max(most_queued, entry->control_queue->queued_messages());
    }
  }
  settle(io);
  EXPECT_TRUE(closed(*c));
  EXPECT_LE(most_queued, 8u);
  EXPECT_EQ(log.count("[CHANNEL SESSION] [WARN] End C does not read its control stream (too many "
                      "messages waiting); closing its connection"),
            1);
  EXPECT_FALSE(run(io, relay.connected_ends->find_end("C")));
}

// A responder end that answers with open responses naming streams it never opens: at most the
// bound of them wait for their stream; the rest are dropped with one line.
TEST_F(RelayEndToEndBounds, OpenResponsesWaitingForTheirStreamAreBounded) {
  relay.stream_pair_wait = 400ms;
  auto a = connect("A");
  auto b = connect("B");
  run(io, a->send(build_open_request("ch", "ia")));
  const std::string rid = get_header_value(next_message(*b), "Channel-Instance-Id").value_or("");
  test::LogCapture log;
  for (int i = 0; i < 50; ++i) {
    const auto id = std::to_string(1000 + 4 * i);
    run(io, b->send(build_open_response(rid, id, id)));
  }
  settle(io, 50ms);
  EXPECT_EQ(run(io, relay.stream_pair_waiters->lock())->size(), 3u);
  EXPECT_EQ(relay.end_admission->open_response_waits("B"), 3u);
  EXPECT_EQ(log.count("[CHANNEL SESSION] [WARN] Open response ignored: end B already has 3 open "
                      "responses waiting for their stream (1 refused)"),
            1);
  // Once they have given up, an answer naming a real stream is served.
  settle(io, 500ms);
  EXPECT_EQ(relay.end_admission->open_response_waits("B"), 0u);
  auto stream = run(io, b->conn.end->open_bi());
  ASSERT_TRUE(stream.ok());
  const auto id = std::to_string(stream->send->id());
  run(io, b->send(build_open_response(rid, id, id)));
  EXPECT_EQ(recognise_control_message(next_message(*a)), ControlMessageKind::OpenResponse);
}

// Connections presenting one end's certificate: beyond the bound the oldest is closed, so the end
// that reconnects keeps working and its stale connections go.
TEST_F(RelayEndToEndBounds, ConnectionsOfOneEndAreBoundedOldestClosedFirst) {
  test::LogCapture log;
  std::vector<std::shared_ptr<End>> a;
  for (int i = 0; i < 5; ++i) a.push_back(connect("A"));
  settle(io);
  EXPECT_TRUE(closed(*a[0]));
  EXPECT_TRUE(closed(*a[1]));
  for (int i = 2; i < 5; ++i) EXPECT_FALSE(closed(*a[i])) << i;
  EXPECT_EQ(run(io, relay.connected_ends->connection_count("A")), 3u);
  EXPECT_EQ(log.count("[CHANNEL SESSION] [WARN] End A has more than 3 connections; closing its "
                      "oldest connection 100"),
            1);
  EXPECT_EQ(log.count("closing its oldest connection 101"), 1);
  auto b = connect("B");
  Channel ch = establish(*a[4], *b, "ia");
  EXPECT_FALSE(ch.responder_instance_id.empty());
}

// An end that sends junk: each packet would cause two lines (an ERROR and the framing INFO line).
// At most the connection's budget of them is written, the rest is counted, and the count is
// reported; nothing is lost from the count.
TEST_F(RelayEndToEnd, LogLinesAnEndsJunkCausesAreBounded) {
  EndLimits limits;
  limits.control_log_lines_per_second = 20;
  relay.end_admission = std::make_shared<EndAdmission>(limits);
  auto a = connect("A");
  test::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  std::string batch;
  for (int i = 0; i < 500; ++i) batch += "JUNK\r\n\r\n";
  for (int i = 0; i < 20; ++i) run(io, a->send(batch));
  settle(io);
  (void)run(io, a->control.send->finish());  // the end leaves: what was suppressed is reported
  settle(io);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const int errors = log.count("[PACKET HANDLER] [ERROR] Unknown control packet type");
  const int framing = log.count("[PACKET HANDLER] [INFO] queued_size: ");
  std::uint64_t suppressed = 0;
  int reports = 0;
  const std::string report = "[PACKET HANDLER] [WARN] Suppressed ";
  for (const auto& line : log.lines()) {
    if (!line.starts_with(report)) continue;
    ++reports;
    EXPECT_TRUE(line.ends_with(" log lines caused by control messages of end A on connection 100"))
        << line;
    suppressed += std::stoull(line.substr(report.size()));
  }
  EXPECT_GE(reports, 1);
  EXPECT_EQ(static_cast<std::uint64_t>(errors + framing) + suppressed, 20'000u);
  // A burst of one second's worth, then the rate, over however long the test took.
  EXPECT_LE(errors + framing, 20 * (1 + static_cast<int>(seconds) + 1));
  EXPECT_LE(reports, 2 + static_cast<int>(seconds));
}

// Connections that fail before their session is set up (a flood of handshakes that never finish)
// are nobody yet: their two lines each draw from one budget that all of them share, and the rest
// is counted and reported in one line.
TEST_F(RelayEndToEnd, LogLinesOfConnectionsThatFailTheirHandshakeAreBounded) {
  relay.handshake_log = InputLog::create_for_handshakes(io.get_executor(), 10);
  test::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) {
    auto conn = test::make_memory_connection(io.get_executor(), next_connection_id++);
    spawn_detached(
        io.get_executor(),
        handle_incoming_session(
            std::make_shared<test::MemoryIncoming>(conn.edge, "handshake timed out"), relay));
  }
  settle(io);
  for (int i = 0; i < 50 && log.count("Suppressed ") == 0; ++i) settle(io, 50ms);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const int written = log.count("[CHANNEL SESSION] [INFO] New incoming session from: ") +
                      log.count(
                          "[CHANNEL SESSION] [ERROR] Error accepting incoming session: "
                          "handshake timed out");
  std::uint64_t suppressed = 0;
  const std::string report = "[CHANNEL SESSION] [WARN] Suppressed ";
  for (const auto& line : log.lines()) {
    if (!line.starts_with(report)) continue;
    EXPECT_TRUE(line.ends_with(" log lines about connections whose session was not set up yet"))
        << line;
    suppressed += std::stoull(line.substr(report.size()));
  }
  EXPECT_GT(suppressed, 0u);
  EXPECT_EQ(static_cast<std::uint64_t>(written) + suppressed, 2000u);
  EXPECT_LE(written, 10 * (1 + static_cast<int>(seconds) + 1));
}

TEST(InputLog, BurstThenRateAndTheCountOfWhatWasNotWritten) {
  using Clock = InputLog::Clock;
  asio::io_context io;
  auto budget = InputLog::create(io.get_executor(), 7, "end-x", 4);
  const auto t0 = Clock::now();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(budget->admit(t0)) << i;
  EXPECT_FALSE(budget->admit(t0));
  EXPECT_FALSE(budget->admit(t0 + 200ms));
  EXPECT_TRUE(budget->admit(t0 + 260ms));  // one line per 250 ms
  EXPECT_FALSE(budget->admit(t0 + 260ms));
  EXPECT_EQ(budget->suppressed(), 3u);
  test::LogCapture log;
  budget->report_suppressed();
  budget->report_suppressed();  // nothing new: no second line
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[PACKET HANDLER] [WARN] Suppressed 3 log lines caused by control "
                             "messages of end end-x on connection 7"}));
  // Never more than one second's worth, however long the end was quiet.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(budget->admit(t0 + 60s)) << i;
  EXPECT_FALSE(budget->admit(t0 + 60s));
  // The report also comes by itself, a second after the first line that was not written.
  for (int i = 0; i < 50 && log.count("Suppressed 1 log lines") == 0; ++i) settle(io, 50ms);
  EXPECT_EQ(log.count("Suppressed 1 log lines caused by control messages of end end-x on "
                      "connection 7"),
            1);
}

TEST(EndAdmission, TokenBucketPerEndAndOneRefusalLinePerSecond) {
  using Clock = EndAdmission::Clock;
  EndAdmission admission(EndLimits{10, 4});
  const auto t0 = Clock::now();
  // A burst of the per-second rate, then refusals until time refills the bucket.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(admission.take_open_request("A", t0)) << i;
  EXPECT_FALSE(admission.take_open_request("A", t0));
  EXPECT_TRUE(admission.take_open_request("B", t0));  // buckets are per end
  EXPECT_FALSE(admission.take_open_request("A", t0 + 200ms));
  EXPECT_TRUE(admission.take_open_request("A", t0 + 260ms));  // one token per 250 ms
  EXPECT_FALSE(admission.take_open_request("A", t0 + 260ms));
  // Never more than one second's worth, however long the end was quiet.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(admission.take_open_request("A", t0 + 60s)) << i;
  EXPECT_FALSE(admission.take_open_request("A", t0 + 60s));

  std::uint64_t n = 0;
  EXPECT_TRUE(admission.should_log_refusal("A", n, t0));
  EXPECT_EQ(n, 1u);
  EXPECT_FALSE(admission.should_log_refusal("A", n, t0 + 500ms));
  EXPECT_FALSE(admission.should_log_refusal("A", n, t0 + 900ms));
  EXPECT_TRUE(admission.should_log_refusal("A", n, t0 + 1s));
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(admission.tracked_ends(), 2u);
  admission.forget("A");
  admission.forget("B");
  EXPECT_EQ(admission.tracked_ends(), 0u);
}

}  // namespace
}  // namespace mce::relay
