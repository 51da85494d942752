/*
 * Runs the session reaper against in-memory connections and checks what a pass leaves behind:
 * close requests on the control streams, remaining sessions, records handed to the sink, and log
 * lines. A pass collects the idle sessions, asks their ends to close, rechecks the list during a
 * grace period and then removes by force if sessions remain. Tests choose the outcome through the
 * idle age they give a session, the ends they connect and a coroutine that plays the close
 * response. Everything shares one io_context, so spawned coroutines advance while run() or
 * settle() drives it.
 */
#include "relay_services/session_reaper.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "common/system_info.h"
#include "debug_logging/debug_logging.h"
#include "log_capture.h"
#include "memory_transport.h"
#include "relay/channel_relay.h"
#include "relay/channel_stop.h"
#include "relay/control_messages.h"
#include "relay/spawn.h"
#include "test_util.h"

namespace mce::services {
namespace {

using namespace std::chrono_literals;
using relay::ChannelSession;
using test::run;
using test::settle;

// Holds the registry, the session list and a sink that stores its records, together with the far
// sides of the links, so that tests can read what the edge sent.
class ReaperTest : public testing::Test {
 protected:
  // The tests also compare DEBUG lines, so the threshold is lowered. It lives outside the fixture
  // and has to be put back for the tests that follow.
  void SetUp() override { log::set_threshold(log::Category::ChannelSession, 1); }
  void TearDown() override {
    log::set_threshold(log::Category::ChannelSession, log::kDefaultThreshold);
  }

  // Connects an end the way the edge does: the edge opens the control stream and registers the
  // end with its send half. Returns the end's index for control_messages().
  std::size_t connect(const std::string& end_uuid) {
    auto c = test::make_memory_connection(io.get_executor(), next_connection_id++);
    auto control = run(io, c.edge->open_bi());
    auto far = run(io, c.end->accept_bi());
    run(io, connected_ends.register_end(end_uuid, c.edge,
                                        relay::share_send(std::move(control.value().send))));
    // The fixture keeps the link and the far receive half, because control_messages() reads from
    // them long after this call. Only connect() appends here, so the returned index stays valid.
    links.push_back(c);
    end_sides.push_back(std::move(far.value().recv));
    return end_sides.size() - 1;
  }

  // The next `size` bytes the edge wrote to the end's control stream (fails when they do not
  // arrive).
  std::string control_messages(std::size_t end, std::size_t size) {
    // Reads on the shared io_context with a limit of 2 s, so a request that was never sent fails
    // the test instead of hanging it.
    return run(
        io,
        [](transport::RecvStream& recv, std::size_t size) -> asio::awaitable<std::string> {
          std::string out;
          std::uint8_t buf[4096];
          while (out.size() < size) {
            // Asks for no more than is still missing, so bytes after the expected message stay in
            // the stream for a later call.
            auto n =
                co_await recv.read_some(std::span(buf, std::min(sizeof buf, size - out.size())));
            // On an error or a closed stream the text read so far is returned; being too short, it
            // fails the caller's comparison.
            if (!n.ok() || *n == 0) break;
            out.append(reinterpret_cast<const char*>(buf), *n);
          }
          co_return out;
        }(*end_sides[end], size),
        2s);
  }

  // Builds a session that was last active idle_for_ms ago. All sessions name the same two ends and
  // differ in their channel and instance ids, so one end can receive several close requests.
  ChannelSession session(const std::string& n, std::uint64_t idle_for_ms) {
    ChannelSession s;
    s.channel_uuid = "channel-" + n;
    s.initiator_instance_id = "ii-" + n;
    s.responder_instance_id = "ri-" + n;
    s.initiator_end_uuid = "initiator";
    s.responder_end_uuid = "responder";
    s.protocol = 6;
    // Written through a pointer that copies of the session share, so a test can age a session
    // after it was added to the list.
    s.last_activity_ms->store(epoch_millis_now() - idle_for_ms);
    return s;
  }

  std::size_t count() { return run(io, session_list.session_count()); }

  // Declared first and therefore destroyed last: the links and streams below were created on its
  // executor.
  asio::io_context io;
  relay::ConnectedEnds connected_ends;
  relay::SessionList session_list;
  // Copies of the sessions, in the order the sink received them. Their byte counters are still
  // shared with the original session.
  std::vector<std::pair<std::string, ChannelSession>> records;
  relay::SessionLogSink sink = [this](std::string_view event, const ChannelSession& s) {
    records.emplace_back(std::string(event), s);
  };
  // Pass period, idle timeout, close grace and recheck interval. The grace is real waiting time,
  // so a pass with silent ends takes about 300 ms. The period matters only to session_reaper(),
  // not to a single pass.
  ReaperTiming timing{1h, 30'000ms, 300ms, 20ms};
  std::uint64_t next_connection_id = 1;
  std::vector<test::MemoryConnection> links;
  std::vector<std::unique_ptr<transport::RecvStream>> end_sides;
};

TEST_F(ReaperTest, SessionsActiveWithinTheIdleTimeoutOrAheadOfTheClockAreLeftAlone) {
  // One second short of the 30 s timeout.
  run(io, session_list.add_session(session("1", 29'000)));
  auto ahead = session("2", 0);
  // With unsigned arithmetic, now minus a later time would wrap to about 2^64 - 600'000 ms and
  // look like a very long idle time.
  ahead.last_activity_ms->store(epoch_millis_now() + 600'000);  // clock set back since
  run(io, session_list.add_session(ahead));
  connect("initiator");
  test::LogCapture capture;
  // The result counts sessions removed by force, not those found idle.
  EXPECT_EQ(run(io, run_reaper_pass(connected_ends, session_list, sink, timing)), 0u);
  EXPECT_EQ(count(), 2u);
  EXPECT_TRUE(records.empty());
  EXPECT_EQ(capture.count("Session timeout"), 0);
}

TEST_F(ReaperTest, EndsThatAnswerRemoveTheSessionAndNothingIsForced) {
  const auto initiator = connect("initiator");
  const auto responder = connect("responder");
  // Session 1 sits right at the 30'000 ms limit and is collected; session 2 is well below it and
  // must survive.
  run(io, session_list.add_session(session("1", 30'000)));
  run(io, session_list.add_session(session("2", 1'000)));

  // The ends' close responses, as the close handler applies them: the session leaves the list.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Falls inside the 300 ms grace. With a recheck every 20 ms, the pass notices the removal
        // at about 60 ms and ends early.
        co_await test::sleep_for(50ms);
        co_await session_list.remove_session_by_instances("ii-1", "ri-1",
                                                          relay::ChannelEnding::Closed);
      },
      asio::detached);
  // Started after the setup and read right after the pass, because the complete list of lines is
  // compared below.
  test::LogCapture capture;
  EXPECT_EQ(run(io, run_reaper_pass(connected_ends, session_list, sink, timing)), 0u);
  const auto lines = capture.lines();

  // Each end is addressed by its own instance id: ii-1 for the initiator, ri-1 for the responder.
  const auto to_initiator = relay::build_close_request("channel-1", "ii-1");
  const auto to_responder = relay::build_close_request("channel-1", "ri-1");
  EXPECT_EQ(control_messages(initiator, to_initiator.size()), to_initiator);
  EXPECT_EQ(control_messages(responder, to_responder.size()), to_responder);
  EXPECT_EQ(count(), 1u);
  // The pass writes no record when the close responses emptied its whole set.
  EXPECT_TRUE(records.empty());
  const std::vector<std::string> expected = {
      "[CHANNEL SESSION] [DEBUG] Session timeout: channel=channel-1, initiator_instance=ii-1, "
      "responder_instance=ri-1 — sending close requests",
      "[CHANNEL SESSION] [DEBUG] Sent close request to initiator end initiator",
      "[CHANNEL SESSION] [DEBUG] Sent close request to responder end responder",
      "[CHANNEL SESSION] [INFO] All timed-out sessions removed by close responses",
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(ReaperTest, AnEndThatDoesNotReadItsControlStreamHoldsUpNobodyAndIsClosed) {
  // The initiator's control stream takes 16 bytes and nobody reads them: every close request
  // to it stays unwritten.
  auto stalled = test::make_memory_connection(io.get_executor(), 99, 16);
  auto control = run(io, stalled.edge->open_bi());
  auto far = run(io, stalled.end->accept_bi());
  relay::EndLimits limits;
  // Shorter than the 300 ms grace, so the stalled end is closed before the pass is over.
  limits.control_write_deadline = 200ms;
  run(io, connected_ends.register_end("initiator", stalled.edge,
                                      relay::share_send(std::move(control.value().send)), limits));
  connect("responder");
  for (int i = 0; i < 3; ++i) run(io, session_list.add_session(session(std::to_string(i), 40'000)));

  test::LogCapture capture;
  bool pass_done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await run_reaper_pass(connected_ends, session_list, sink, timing);
        pass_done = true;
      },
      asio::detached);
  // Lets the pass start and get stuck on the full control stream before the registry is used.
  settle(io);
  // While the reaper has close requests waiting on the stalled end, other ends connect and leave
  // as usual: the registry is not held.
  for (int i = 0; i < 5; ++i) {
    // The 1 s limits below are the actual check: if the registry were locked during the stalled
    // write, these calls would run into them. Ids 99 and 200 upwards stay clear of those connect()
    // hands out from 1.
    auto c = test::make_memory_connection(io.get_executor(), 200 + static_cast<std::uint64_t>(i));
    auto ctl = run(io, c.edge->open_bi(), 1s);
    run(io,
        connected_ends.register_end("other-" + std::to_string(i), c.edge,
                                    relay::share_send(std::move(ctl.value().send))),
        1s);
    EXPECT_TRUE(run(io, connected_ends.find_end("other-" + std::to_string(i)), 1s).has_value());
    run(io, connected_ends.unregister_end("other-" + std::to_string(i), c.edge->connection_id()),
        1s);
  }
  // The spawned coroutine refers to locals of this test, so the test must not go on to its end
  // before the pass has finished.
  run(io, [&]() -> asio::awaitable<void> {
    while (!pass_done) co_await test::sleep_for(10ms);
  }());
  // Past the deadline the stalled end was closed; the others got their requests.
  EXPECT_FALSE(run(io, stalled.edge->open_bi()).ok());
  // At least one, since three requests wait on the same stream and more than one may report it.
  EXPECT_GE(capture.count("[CHANNEL SESSION] [WARN] End initiator does not read its control "
                          "stream"),
            1);
  // No end answers, so all three sessions go by force, including those of the stalled end.
  EXPECT_EQ(count(), 0u);
}

TEST_F(ReaperTest, SilentEndsGetTheirSessionsRemovedByForceWithOneEndRecordEach) {
  const auto initiator = connect("initiator");
  // The responder is not connected: it gets no close request, only a warning.
  auto idle1 = session("1", 45'000);
  idle1.initiator_to_responder_bytes->store(300);
  idle1.responder_to_initiator_bytes->store(70);
  // Only this session, idle for 100 ms, is left at the end; the next two are past the timeout.
  run(io, session_list.add_session(session("0", 100)));
  run(io, session_list.add_session(idle1));
  run(io, session_list.add_session(session("2", 31'000)));

  test::LogCapture capture;
  EXPECT_EQ(run(io, run_reaper_pass(connected_ends, session_list, sink, timing)), 2u);
  const auto lines = capture.lines();

  // Both requests travel on the one control stream, back to back and in the order the sessions
  // were added.
  const auto expected = relay::build_close_request("channel-1", "ii-1") +
                        relay::build_close_request("channel-2", "ii-2");
  EXPECT_EQ(control_messages(initiator, expected.size()), expected);
  EXPECT_EQ(count(), 1u);
  ASSERT_EQ(records.size(), 2u);
  // The spelling matters: the record builder puts the byte counts into the body for "End", not for
  // "end".
  EXPECT_EQ(records[0].first, "End");
  EXPECT_EQ(records[0].second.initiator_instance_id, "ii-1");
  EXPECT_EQ(records[0].second.initiator_to_responder_bytes->load(), 300u);
  EXPECT_EQ(records[0].second.responder_to_initiator_bytes->load(), 70u);
  EXPECT_EQ(records[1].second.initiator_instance_id, "ii-2");

  // One warning for each timed-out session, not one for each missing end.
  EXPECT_EQ(capture.count("[CHANNEL SESSION] [WARN] Responder end responder not connected, "
                          "skipping close request"),
            2);
  EXPECT_EQ(capture.count("[CHANNEL SESSION] [WARN] Close response not received within 10 "
                          "seconds, forcibly removing sessions"),
            1);
  // The numbers are the list size before and after each removal: 3 to 2 here, then 2 to 1, with
  // session 0 left over.
  EXPECT_EQ(capture.count("[CHANNEL SESSION] [INFO] Forcibly removed session: "
                          "initiator_instance=ii-1, responder_instance=ri-1 (sessions: 3 -> 2)"),
            1);
  EXPECT_EQ(capture.count("[CHANNEL SESSION] [INFO] Forcibly removed session: "
                          "initiator_instance=ii-2, responder_instance=ri-2 (sessions: 2 -> 1)"),
            1);
  // That line belongs to passes in which the close responses did all the work.
  EXPECT_EQ(capture.count("All timed-out sessions removed"), 0);
}

// The forced removal stops the channel's relay: the streams towards both ends are reset with the
// reaper's code and the ends' own directions stopped, nothing written afterwards passes the edge,
// and the End record counts what was relayed.
TEST_F(ReaperTest, ForcedRemovalStopsTheRelay) {
  connect("initiator");
  connect("responder");  // neither answers its close request
  auto initiator_link = test::make_memory_connection(io.get_executor(), 50);
  auto responder_link = test::make_memory_connection(io.get_executor(), 51);
  // The edge opens the stream towards the initiator, while the responder opens its own towards the
  // edge. Together they form the two halves of one relayed channel.
  auto edge_to_initiator = run(io, initiator_link.edge->open_bi());
  auto initiator = std::move(run(io, initiator_link.end->accept_bi()).value());
  auto responder = std::move(run(io, responder_link.end->open_bi()).value());
  auto edge_from_responder = run(io, responder_link.edge->accept_bi());
  ChannelSession s = session("1", 0);
  s.initiator_streams = relay::make_stream_pair(std::move(edge_to_initiator.value()));
  s.responder_streams = relay::make_stream_pair(std::move(edge_from_responder.value()));
  run(io, session_list.add_session(s));
  // One task for each direction. They work on copies that share streams and counters with the list
  // entry, which is how removing the entry reaches them.
  relay::spawn_detached(io.get_executor(), relay::transfer_task_from_initiator_to_responder(s));
  relay::spawn_detached(io.get_executor(), relay::transfer_task_from_responder_to_initiator(s));

  auto bytes = [](std::string_view text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  // Returns either the data or the error text, so the same helper checks both the relayed bytes
  // and the later reset.
  auto read_some = [&](transport::RecvStream& recv) {
    std::uint8_t buf[64];
    auto n = run(io, recv.read_some(buf));
    return n.ok() ? std::string(reinterpret_cast<const char*>(buf), *n) : n.message();
  };
  EXPECT_TRUE(run(io, initiator.send->write_all(bytes("hello"))).ok());
  EXPECT_EQ(read_some(*responder.recv), "hello");
  EXPECT_TRUE(run(io, responder.send->write_all(bytes("hi"))).ok());
  EXPECT_EQ(read_some(*initiator.recv), "hi");
  // Ages the listed session through the shared activity time: 40 s is past the timeout, while the
  // relay tasks are still running.
  s.last_activity_ms->store(epoch_millis_now() - 40'000);

  EXPECT_EQ(run(io, run_reaper_pass(connected_ends, session_list, sink, timing)), 1u);
  ASSERT_EQ(records.size(), 1u);
  // Both directions of both ends are checked: writing reports a stop and reading a reset, each
  // with the reaper's code.
  for (auto* end : {&initiator, &responder}) {
    auto written = run(io, end->send->write_all(bytes("more")));
    EXPECT_EQ(written.ok() ? "written" : written.message(),
              fmt::format("stream stopped by peer (code {})", relay::kChannelReapedCode));
    EXPECT_EQ(read_some(*end->recv),
              fmt::format("stream reset by peer (code {})", relay::kChannelReapedCode));
  }
  // Gives the relay tasks time to finish. The record shares its counters with them, so "more"
  // would raise the totals if it had been relayed; they stay at 5 for "hello" and 2 for "hi".
  settle(io);
  EXPECT_EQ(records[0].second.initiator_to_responder_bytes->load(), 5u);
  EXPECT_EQ(records[0].second.responder_to_initiator_bytes->load(), 2u);
}

TEST_F(ReaperTest, ASessionEndedDuringTheGraceWhileAnotherStaysGetsASecondEndRecord) {
  run(io, session_list.add_session(session("1", 40'000)));
  run(io, session_list.add_session(session("2", 40'000)));
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Session 1 leaves during the grace, but session 2 stays, so the pass still reaches its
        // forced step.
        co_await test::sleep_for(30ms);
        co_await session_list.remove_session_by_instances("ii-1", "ri-1",
                                                          relay::ChannelEnding::Closed);
      },
      asio::detached);
  test::LogCapture capture;
  run(io, run_reaper_pass(connected_ends, session_list, sink, timing));
  EXPECT_EQ(count(), 0u);
  // Both collected sessions get their "End" record, also the one a close response had removed.
  ASSERT_EQ(records.size(), 2u);
  // The forced step goes through the set collected at the start. Session 1 is already gone, so its
  // removal leaves the size at 1; session 2 then takes it to 0.
  EXPECT_EQ(capture.count("Forcibly removed session: initiator_instance=ii-1, "
                          "responder_instance=ri-1 (sessions: 1 -> 1)"),
            1);
  EXPECT_EQ(capture.count("Forcibly removed session: initiator_instance=ii-2, "
                          "responder_instance=ri-2 (sessions: 1 -> 0)"),
            1);
}

TEST_F(ReaperTest, TheFirstPassRunsAtOnceAndLaterPassesFollowTheSchedule) {
  // session_reaper() takes shared pointers and keeps running after its first pass, so this test
  // gives it a registry and list of its own.
  auto ends = std::make_shared<relay::ConnectedEnds>();
  auto list = std::make_shared<relay::SessionList>();
  run(io, list->add_session(session("1", 60'000)));
  // A period of an hour: only the pass at start can remove the session within this test.
  asio::co_spawn(io, session_reaper(ends, list, sink, timing), asio::detached);
  test::LogCapture capture;
  // Polls for up to about 2 s. No end is connected, so the session goes only after the 300 ms
  // grace.
  for (int i = 0; i < 100 && run(io, list->session_count()) != 0; ++i) settle(io, 20ms);
  EXPECT_EQ(run(io, list->session_count()), 0u);
  EXPECT_EQ(records.size(), 1u);

  // With a short period, a session that becomes idle later is found by a later pass.
  auto list2 = std::make_shared<relay::SessionList>();
  auto later = session("2", 0);
  run(io, list2->add_session(later));
  // A pass every 50 ms with a 40 ms grace, but still the 30 s idle timeout.
  asio::co_spawn(io, session_reaper(ends, list2, sink, ReaperTiming{50ms, 30'000ms, 40ms, 10ms}),
                 asio::detached);
  // Long enough for about two passes, which must leave the active session alone.
  settle(io, 120ms);
  EXPECT_EQ(run(io, list2->session_count()), 1u);
  later.last_activity_ms->store(epoch_millis_now() - 30'000);  // shared with the list entry
  for (int i = 0; i < 100 && run(io, list2->session_count()) != 0; ++i) settle(io, 20ms);
  EXPECT_EQ(run(io, list2->session_count()), 0u);
  EXPECT_EQ(records.size(), 2u);
  // Neither reaper loop has ended by itself, so the context is stopped instead of being run until
  // it is out of work.
  io.stop();
}

}  // namespace
}  // namespace mce::services
