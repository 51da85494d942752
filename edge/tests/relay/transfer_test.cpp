// The two relay directions on their own, over in-memory streams.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "debug_logging/debug_logging.h"
#include "log_capture.h"
#include "memory_transport.h"
#include "relay/channel_relay.h"
#include "relay/spawn.h"
#include "test_util.h"

namespace mce::relay {
namespace {

using namespace std::chrono_literals;
using test::run;
using test::settle;

// The span only views the text, so the characters must outlive the write; callers wait in run()
// while literals or locals hold them.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A session whose two stream pairs lead to far ends the test holds.
struct Harness {
  // Declared first because the connections below are built from its executor, and so destroyed
  // last.
  asio::io_context io;
  test::MemoryConnection initiator_conn = test::make_memory_connection(io.get_executor(), 1);
  test::MemoryConnection responder_conn = test::make_memory_connection(io.get_executor(), 2);
  transport::BidiStream initiator_far, responder_far;
  ChannelSession session;

  Harness() {
    // The two sides are set up in opposite directions: the edge opens the stream to the initiator,
    // but accepts the one that the responder's end opens.
    auto i = run(io, initiator_conn.edge->open_bi());
    initiator_far = std::move(run(io, initiator_conn.end->accept_bi()).value());
    auto r = run(io, responder_conn.end->open_bi());
    responder_far = std::move(r.value());
    session.initiator_streams = make_stream_pair(std::move(i.value()));
    session.responder_streams =
        make_stream_pair(std::move(run(io, responder_conn.edge->accept_bi()).value()));
  }
};

class TransferTest : public testing::Test {
 protected:
  // The tests compare complete lists of log lines, DEBUG ones included, so the threshold is
  // lowered here and restored in TearDown for whatever runs next.
  void SetUp() override {
    saved_ = log::threshold(log::Category::ChannelSession);
    log::set_threshold(log::Category::ChannelSession, 1);
  }
  void TearDown() override { log::set_threshold(log::Category::ChannelSession, saved_); }
  std::uint8_t saved_ = 0;
};

TEST_F(TransferTest, ChunksOfAtMost64KiBCountedAndEndPassedOn) {
  Harness h;
  test::LogCapture log;
  // The size is more than one chunk and less than two: 100000 bytes are relayed as 65536 and then
  // 34464, as the expected log lines show.
  const std::string data(100000, 'q');
  run(h.io, [&]() -> asio::awaitable<void> {
    (void)co_await h.initiator_far.send->write_all(bytes_of(data));
    (void)co_await h.initiator_far.send->finish();
  }());
  spawn_detached(h.io.get_executor(), transfer_task_from_initiator_to_responder(h.session));
  std::string got;
  run(h.io, [&]() -> asio::awaitable<void> {
    // The buffer is larger than all the data, so the reader never limits how much arrives at once.
    std::vector<std::uint8_t> buf(200000);
    // The loop ends on a read of zero bytes, so it also proves that the initiator's finish() was
    // passed on; without that, run() would throw.
    for (;;) {
      auto n = co_await h.responder_far.recv->read_some(buf);
      if (!n || *n == 0) break;
      got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  }());
  // The reader may see the end before the task has written its last log lines, so the loop runs on
  // before they are compared.
  settle(h.io);
  EXPECT_EQ(got, data);
  EXPECT_EQ(h.session.initiator_to_responder_bytes->load(), 100000u);
  EXPECT_EQ(h.session.responder_to_initiator_bytes->load(), 0u);
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{
          "[CHANNEL SESSION] [DEBUG] ----> Starting transfer task from initiator to responder",
          "[CHANNEL SESSION] [DEBUG] ----> Transferred 65536 bytes to responder",
          "[CHANNEL SESSION] [DEBUG] ----> Transferred 34464 bytes to responder",
          "[CHANNEL SESSION] [INFO] ----> Recv stream closed on initiator side",
          "[CHANNEL SESSION] [DEBUG] ----> Ending transfer task from initiator to responder",
      }));
}

// A chunk is counted once the destination has taken it: the counters say what was relayed.
TEST_F(TransferTest, WriteErrorEndsOnlyThatDirectionAndTheChunkIsNotCounted) {
  Harness h;
  // The responder stops reading its stream: writes towards it fail.
  h.responder_far.recv.reset();
  spawn_detached(h.io.get_executor(), transfer_task_from_initiator_to_responder(h.session));
  spawn_detached(h.io.get_executor(), transfer_task_from_responder_to_initiator(h.session));
  test::LogCapture log;
  run(h.io, [&]() -> asio::awaitable<void> {
    (void)co_await h.initiator_far.send->write_all(bytes_of("12345"));
  }());
  settle(h.io);
  EXPECT_EQ(log.count("[CHANNEL SESSION] [ERROR] ----> Error writing to responder send stream: "
                      "stream stopped by peer"),
            1);
  // The five bytes were read from the initiator but not taken by the responder, so the counter
  // stays at zero.
  EXPECT_EQ(h.session.initiator_to_responder_bytes->load(), 0u);
  // The other direction still runs.
  run(h.io, [&]() -> asio::awaitable<void> {
    (void)co_await h.responder_far.send->write_all(bytes_of("back"));
  }());
  std::array<std::uint8_t, 16> buf{};
  auto n = run(h.io, h.initiator_far.recv->read_some(buf));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), "back");
  EXPECT_GT(h.session.last_activity_ms->load(), 0u);
}

TEST_F(TransferTest, MissingPairsEndTheTaskWithAWarning) {
  asio::io_context io;
  // A new session has no stream pairs, so each task returns right after its warning and can be
  // awaited directly. No ending line is logged on this path.
  ChannelSession s;
  test::LogCapture log;
  run(io, transfer_task_from_initiator_to_responder(s));
  run(io, transfer_task_from_responder_to_initiator(s));
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{
          "[CHANNEL SESSION] [DEBUG] ----> Starting transfer task from initiator to responder",
          "[CHANNEL SESSION] [WARN] ----> No initiator stream pair for channel session",
          "[CHANNEL SESSION] [DEBUG] <---- Starting transfer task from responder to initiator",
          "[CHANNEL SESSION] [WARN] <---- No responder stream pair for channel session",
      }));
}

TEST_F(TransferTest, BurstArrivesWholeAndInOrderWithoutWaitingForTheWire) {
  Harness h;
  spawn_detached(h.io.get_executor(), transfer_task_from_responder_to_initiator(h.session));
  // Several chunks' worth, with a pattern that shows a lost, doubled or reordered chunk.
  std::string data(300000, '\0');
  // The period of 251 does not divide the chunk size: 65536 leaves a remainder of 25, so each
  // chunk starts at another point of the pattern and a misplaced one cannot look right.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  run(h.io, [&]() -> asio::awaitable<void> {
    (void)co_await h.responder_far.send->write_all(bytes_of(data));
  }());
  std::string got;
  std::vector<std::uint8_t> buf(400000);
  // The responder does not finish its stream here, so the loop stops by count; waiting for the end
  // of the stream would hang.
  while (got.size() < data.size()) {
    auto n = run(h.io, h.initiator_far.recv->read_some(buf));
    // The check for more than zero bytes also keeps the loop from spinning forever if the stream
    // ends early.
    ASSERT_TRUE(n.ok() && *n > 0);
    got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both 300000-byte strings.
  EXPECT_TRUE(got == data);
}

}  // namespace
}  // namespace mce::relay
