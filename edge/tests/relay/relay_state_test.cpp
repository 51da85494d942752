/*
 * These tests check the shared state through which relay coroutines meet: an async mutex, a
 * one-shot channel, hops between loops, parked stream pairs and their waiters, the session list
 * and the connected ends. Apart from the RunOn test, everything happens on one thread: run() pumps
 * the fixture's loop until one coroutine is done, while settle() pumps it for a span so that
 * detached coroutines reach their next suspension. Races are staged by the test body holding a
 * guard, which stops a coroutine at that lock. A coroutine that never finishes shows up as an
 * exception from run(), not as a failed expectation.
 */
#include "relay/relay_state.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <thread>

#include "memory_transport.h"
#include "relay/run_on.h"
#include "test_util.h"

namespace mce::relay {
namespace {

using namespace std::chrono_literals;
using test::run;
using test::settle;
using test::sleep_for;

class RelayStateTest : public testing::Test {
 protected:
  // A stream pair whose far side the test keeps, so it can see when the edge lets go of it.
  StreamPair pair() {
    auto c = test::make_memory_connection(io.get_executor(), 1);
    auto edge_stream = run(io, c.end->open_bi());
    auto accepted = run(io, c.edge->accept_bi());
    // The index in far_sides is the order of the pair() calls, which is what released(i) relies
    // on.
    far_sides.push_back(std::move(edge_stream.value()));
    connections.push_back(c);
    return make_stream_pair(std::move(accepted.value()));
  }
  // True once the edge side of the stream far_sides[i] has been released.
  bool released(std::size_t i) {
    // A read of zero bytes is the end of the stream. If the edge still holds its side and has sent
    // nothing, the read stays suspended and run() throws after its 20 second limit, so a leak
    // gives an exception instead of false.
    std::uint8_t b;
    auto n = run(io, far_sides[i].recv->read_some(std::span(&b, 1)));
    return n.ok() && *n == 0;
  }

  const StreamPairKey k{1, "k", "k"};
  asio::io_context io;
  PendingStreamPairs pending;
  StreamPairWaiters waiters;
  std::vector<transport::BidiStream> far_sides;
  std::vector<test::MemoryConnection> connections;
};

TEST_F(RelayStateTest, AsyncMutexSerialisesAcrossSuspensionAndServesInOrder) {
  AsyncMutex<std::vector<int>> m;
  // Both counters are plain ints because the coroutines share one thread; max_inside would exceed
  // 1 if a second holder got in while the first sleeps.
  int inside = 0, max_inside = 0;
  for (int i = 0; i < 4; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          // The guard lives across the sleep below and unlocks when the coroutine ends, after
          // inside has been lowered again.
          auto g = co_await m.lock();
          max_inside = std::max(max_inside, ++inside);
          co_await sleep_for(2ms);
          g->push_back(i);
          --inside;
        },
        asio::detached);
  }
  // Four holds of 2 ms one after another take about 8 ms, well inside this span.
  settle(io, 100ms);
  EXPECT_EQ(max_inside, 1);
  auto g = run(io, m.lock());
  EXPECT_EQ(*g, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(m.locked());
  g.unlock();
  EXPECT_FALSE(m.locked());
}

TEST_F(RelayStateTest, OneShotOutcomes) {
  {
    auto [tx, rx] = make_oneshot<int>();
    // send() gives back a value it could not deliver, so an empty result means it was accepted,
    // here even before receive() has started.
    EXPECT_FALSE(tx.send(7));
    EXPECT_EQ(run(io, rx.receive(1s)), ReceiveOutcome::Received);
    EXPECT_EQ(rx.take(), 7);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    // tx stays alive to the end of the block, so the wait can only run out and not end as
    // SenderGone.
    EXPECT_EQ(run(io, rx.receive(5ms)), ReceiveOutcome::Expired);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    // Moving the sender to the heap lets the coroutine destroy it at a chosen moment, 2 ms into a
    // 10 s wait; the loss of the sender must end the wait early.
    auto sender = std::make_unique<OneShotSender<int>>(std::move(tx));
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await sleep_for(2ms);
          sender.reset();
        },
        asio::detached);
    EXPECT_EQ(run(io, rx.receive(10s)), ReceiveOutcome::SenderGone);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.send(3), 3);  // receiver gone: the value comes back
  }
}

// A step run on another loop runs on that loop's thread and the caller resumes on its own; on
// the caller's own loop the step runs in place, before anything queued behind the caller.
TEST(RunOn, RunsTheStepOnItsLoopAndInPlaceOnTheCallersOwn) {
  asio::io_context caller_loop, other_loop;
  // Without the guard other_loop.run() would find no work and could return before the step is
  // handed to it.
  auto keep_running = asio::make_work_guard(other_loop);
  std::thread other([&] { other_loop.run(); });
  // The id has to be read before join(), after which the thread object no longer names a thread.
  const std::thread::id other_thread = other.get_id();
  std::thread::id step_thread, resumed_thread;
  const int got = run(caller_loop, [&]() -> asio::awaitable<int> {
    const int v = co_await run_on(other_loop.get_executor(), [&]() -> asio::awaitable<int> {
      step_thread = std::this_thread::get_id();
      co_return 42;
    }());
    resumed_thread = std::this_thread::get_id();
    co_return v;
  }());
  // The guard goes first; otherwise run() on the other loop would not return and join() would
  // block.
  keep_running.reset();
  other.join();
  EXPECT_EQ(got, 42);
  EXPECT_EQ(step_thread, other_thread);
  // The caller's loop is pumped by run() on the test's own thread, so that is where the coroutine
  // has to continue.
  EXPECT_EQ(resumed_thread, std::this_thread::get_id());

  bool queued_ran = false, ran_in_place = false;
  run(caller_loop, [&]() -> asio::awaitable<void> {
    // This handler is queued before the step starts. Had run_on posted the step to the loop, the
    // handler would run first and ran_in_place would be false.
    asio::post(caller_loop, [&] { queued_ran = true; });
    (void)co_await run_on(caller_loop.get_executor(), [&]() -> asio::awaitable<int> {
      ran_in_place = !queued_ran;
      co_return 1;
    }());
  }());
  EXPECT_TRUE(ran_in_place);
}

TEST_F(RelayStateTest, OfferedFirstIsFoundParked) {
  auto p = pair();
  run(io, offer_stream_pair(pending, waiters, k, p));
  auto r = run(io, claim_stream_pair(pending, waiters, k, 1s));
  EXPECT_EQ(r.outcome, ClaimOutcome::FoundParked);
  ASSERT_TRUE(r.pair);
  EXPECT_EQ(r.pair->send, p.send);
  // Both maps must be empty after a claim: a leftover pair would keep its stream open, and a
  // leftover waiter would catch a later offer.
  EXPECT_TRUE(run(io, pending.lock())->empty());
  EXPECT_TRUE(run(io, waiters.lock())->empty());
}

TEST_F(RelayStateTest, OfferedWhileWaitingIsDelivered) {
  auto p = pair();
  std::optional<ClaimResult> r;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { r = co_await claim_stream_pair(pending, waiters, k); },
      asio::detached);
  settle(io);
  EXPECT_FALSE(r);
  // The claim found nothing parked and is now suspended with its waiter in the map, so the offer
  // below must go to the waiter and not to pending.
  EXPECT_EQ(run(io, waiters.lock())->size(), 1u);
  run(io, offer_stream_pair(pending, waiters, k, p));
  settle(io);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->outcome, ClaimOutcome::DeliveredWhileWaiting);
  EXPECT_EQ(r->pair->recv, p.recv);
  EXPECT_TRUE(run(io, pending.lock())->empty());
  EXPECT_TRUE(run(io, waiters.lock())->empty());
}

TEST_F(RelayStateTest, ExpiredWaitRemovesWaiterAndLaterOfferStaysParked) {
  auto r = run(io, claim_stream_pair(pending, waiters, k, 10ms));
  EXPECT_EQ(r.outcome, ClaimOutcome::WaitExpired);
  EXPECT_FALSE(r.pair);
  EXPECT_TRUE(run(io, waiters.lock())->empty());
  auto p = pair();
  run(io, offer_stream_pair(pending, waiters, k, p));
  // With the expired waiter gone, the offer has nobody to serve and has to park the pair for a
  // later claim.
  EXPECT_EQ(run(io, pending.lock())->contains(k), true);
}

TEST_F(RelayStateTest, SecondClaimReplacesFirstWhoseSenderIsGone) {
  std::optional<ClaimResult> first, second;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> { first = co_await claim_stream_pair(pending, waiters, k); },
      asio::detached);
  settle(io);
  // The second claim uses the same key, so its waiter takes the place of the first one, whose
  // sender is destroyed with it.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> { second = co_await claim_stream_pair(pending, waiters, k); },
      asio::detached);
  settle(io);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->outcome, ClaimOutcome::SenderGone);
  // The first claim's exit must leave the waiter that replaced its own. If it removed whatever
  // stood under the key, the offer below would be parked and second would stay empty.
  EXPECT_FALSE(second);
  run(io, offer_stream_pair(pending, waiters, k, pair()));
  settle(io);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->outcome, ClaimOutcome::DeliveredWhileWaiting);
}

// A pair parked while the claimant is between its first look and the insertion of its waiter is
// found by the second look, and the claimant's waiter does not stay behind.
TEST_F(RelayStateTest, PairParkedDuringClaimSetUpIsFoundBySecondLook) {
  auto p = pair();
  auto held = run(io, waiters.lock());  // the claimant stops before inserting its waiter
  std::optional<ClaimResult> r;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { r = co_await claim_stream_pair(pending, waiters, k); },
      asio::detached);
  settle(io);
  EXPECT_FALSE(r);
  // The pair is put straight into pending because the test still holds the waiters' lock; a
  // coroutine that needed that lock would hang run().
  run(io, [&]() -> asio::awaitable<void> { (void)(*co_await pending.lock()).park(k, p); }());
  held.unlock();
  settle(io);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->outcome, ClaimOutcome::FoundParked);
  EXPECT_TRUE(run(io, waiters.lock())->empty());
  EXPECT_TRUE(run(io, pending.lock())->empty());
}

// An offer that serves the waiter just after its wait ran out (while the claimant waits for the
// lock to remove it) must not lose the stream.
TEST_F(RelayStateTest, OfferRacingTheExpiryIsNotLost) {
  auto p = pair();
  std::optional<ClaimResult> r;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> { r = co_await claim_stream_pair(pending, waiters, k, 20ms); },
      asio::detached);
  // Take the waiters' lock as soon as the claimant has put its waiter in: steps of the loop, not
  // a fixed pause, so a loaded machine cannot reorder the two.
  std::optional<AsyncGuard<StreamPairWaiters::Map>> held;
  for (int i = 0; i < 5000 && !held; ++i) {
    settle(io, 1ms);
    auto g = run(io, waiters.lock());
    // On a miss the guard is destroyed at the end of the round, which frees the lock so that the
    // claimant can insert its waiter.
    if (g->contains(k)) held.emplace(std::move(g));
  }
  ASSERT_TRUE(held);
  // Let the 20 ms wait run out for certain; the claimant then waits for the lock we hold.
  const auto expired = std::chrono::steady_clock::now() + 60ms;
  while (std::chrono::steady_clock::now() < expired) settle(io, 5ms);
  settle(io, 5ms);
  EXPECT_FALSE(r);
  // What offer_stream_pair does under the lock.
  auto& map = **held;
  // The waiter is still in the map although its wait is over, since removing it needs the lock
  // held here.
  auto it = map.find(k);
  ASSERT_NE(it, map.end());
  // The empty result shows that the receiver still exists after the expiry and took the pair. The
  // claimant must therefore look at its receiver once more before it reports WaitExpired.
  EXPECT_FALSE(it->second.send(p));
  map.erase(it);
  held->unlock();
  settle(io);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->outcome, ClaimOutcome::DeliveredWhileWaiting);
  EXPECT_EQ(r->pair->send, p.send);
}

TEST_F(RelayStateTest, ReplacedParkedPairIsReleased) {
  // Both pairs are passed as temporaries, so the test keeps no edge side that would hold a stream
  // open.
  run(io, offer_stream_pair(pending, waiters, k, pair()));
  run(io, offer_stream_pair(pending, waiters, k, pair()));
  EXPECT_TRUE(released(0));
  auto r = run(io, claim_stream_pair(pending, waiters, k, 1s));
  EXPECT_EQ(r.outcome, ClaimOutcome::FoundParked);
  // The claim result holds the second pair; it must be dropped first or the read in released(1)
  // would wait until run() gives up.
  r.pair.reset();
  EXPECT_TRUE(released(1));
}

TEST_F(RelayStateTest, ReleaseConnectionDropsOnlyThatConnectionsPairs) {
  run(io, offer_stream_pair(pending, waiters, StreamPairKey::of(7, 0, 0), pair()));
  run(io, offer_stream_pair(pending, waiters, StreamPairKey::of(7, 4, 4), pair()));
  // Connection 70 begins with the same digit as 7, so a comparison by text prefix would wrongly
  // drop this pair too and return 3.
  run(io, offer_stream_pair(pending, waiters, StreamPairKey::of(70, 0, 0), pair()));
  EXPECT_EQ(run(io, pending.release_connection(7)), 2u);
  EXPECT_TRUE(released(0));
  EXPECT_TRUE(released(1));
  auto left = run(io, pending.lock());
  EXPECT_EQ(left->size(), 1u);
  EXPECT_TRUE(left->contains(StreamPairKey::of(70, 0, 0)));
}

// A claim names the stream with the text the end wrote; only the very same parts find it.
TEST_F(RelayStateTest, ParkedPairIsFoundOnlyByItsExactParts) {
  run(io, offer_stream_pair(pending, waiters, StreamPairKey::of(7, 4, 8), pair()));
  auto parked = run(io, pending.lock());
  // Near misses of the parked key: equal as a number but not as text, parts swapped, a different
  // connection, a trailing space, and a part that itself contains the joining text used by
  // to_string.
  for (const StreamPairKey& other :
       {StreamPairKey{7, "04", "8"}, StreamPairKey{7, "8", "4"}, StreamPairKey{70, "4", "8"},
        StreamPairKey{7, "4", "8 "}, StreamPairKey{7, "4-recv-8", ""}}) {
    EXPECT_FALSE(parked->contains(other)) << to_string(other);
    // A failed take must remove nothing, since the exact key has to find the pair after the loop.
    EXPECT_FALSE(parked->take(other));
  }
  EXPECT_EQ(to_string(StreamPairKey::of(7, 4, 8)), "connection-7-send-4-recv-8");
  EXPECT_TRUE(parked->take(StreamPairKey{7, "4", "8"}));
  EXPECT_TRUE(parked->empty());
}

// All sessions made here share the channel "ch". The instance ids are optional so that tests can
// tell an absent id from an empty one.
ChannelSession session(std::optional<std::string> i, std::optional<std::string> r,
                       std::string ie = "ie", std::string re = "re") {
  ChannelSession s;
  s.channel_uuid = "ch";
  s.initiator_instance_id = std::move(i);
  s.responder_instance_id = std::move(r);
  s.initiator_end_uuid = std::move(ie);
  s.responder_end_uuid = std::move(re);
  return s;
}

TEST_F(RelayStateTest, RemoveByInstancesComparesAbsentOnlyWithAbsent) {
  SessionList list;
  run(io, list.add_session(session(std::nullopt, std::nullopt)));
  run(io, list.add_session(session("", "")));
  run(io, list.add_session(session("a", std::nullopt)));
  run(io, list.add_session(session(std::nullopt, std::nullopt)));
  run(io, list.add_session(session("a", "b")));
  auto counts =
      run(io, list.remove_session_by_instances(std::nullopt, std::nullopt, ChannelEnding::Closed));
  // The pair holds the counts before and after: of five sessions the two with both ids absent go,
  // which leaves three. The one with two empty strings stays, as does the one with only the
  // responder absent.
  EXPECT_EQ(counts, std::make_pair(std::size_t{5}, std::size_t{3}));
  auto sessions = run(io, list.lock());
  ASSERT_EQ(sessions->size(), 3u);
  EXPECT_EQ((*sessions)[0].initiator_instance_id, "");
  EXPECT_EQ((*sessions)[1].initiator_instance_id, "a");
  EXPECT_EQ((*sessions)[2].responder_instance_id, "b");
}

TEST_F(RelayStateTest, RemoveSessionsOfEndReportsEachInListOrder) {
  SessionList list;
  run(io, list.add_session(session("1", "r1", "x", "y")));
  run(io, list.add_session(session("2", "r2", "y", "x")));
  run(io, list.add_session(session("3", "r3", "y", "z")));
  run(io, list.add_session(session("4", "r4", "z", "x")));
  // Sessions that run over other connections of x are not x's on connection 1; one that also
  // runs over connection 1 is.
  ChannelSession over_two = session("5", "r5", "x", "y");
  note_connection(over_two.initiator_connection_ids, 2);
  ChannelSession over_two_three = session("6", "r6", "z", "x");
  note_connection(over_two_three.responder_connection_ids, 2);
  note_connection(over_two_three.responder_connection_ids, 3);
  ChannelSession over_two_one = session("7", "r7", "y", "x");
  note_connection(over_two_one.responder_connection_ids, 2);
  note_connection(over_two_one.responder_connection_ids, 1);
  for (const auto& s : {over_two, over_two_three, over_two_one}) run(io, list.add_session(s));
  std::vector<std::string> records;
  SessionLogSink sink = [&](std::string_view event, const ChannelSession& s) {
    records.push_back(std::string(event) + ":" + *s.initiator_instance_id);
  };
  // Sessions 1, 2 and 4 involve x and have no noted connections, which counts as a match; 7 lists
  // connections 2 and 1. Session 3 does not involve x, and 5 and 6 run only over other
  // connections, so 3, 5 and 6 remain.
  EXPECT_EQ(run(io, list.remove_sessions_of_end("x", 1, sink)), 4u);
  EXPECT_EQ(records, (std::vector<std::string>{"End:1", "End:2", "End:4", "End:7"}));
  EXPECT_EQ(run(io, list.session_count()), 3u);
  // The predicate fits every remaining session, so the result shows that the search returns the
  // first in list order.
  auto found = run(io, list.find_session([](const auto& s) { return s.channel_uuid == "ch"; }));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->initiator_instance_id, "3");
}

TEST_F(RelayStateTest, SessionCopiesShareTheirCells) {
  ChannelSession s = session("a", "b");
  ChannelSession copy = s;
  // The activity time and byte counters are reached through pointers that a copy shares, so
  // traffic counted on one copy is visible in the others.
  copy.last_activity_ms->store(42);
  copy.initiator_to_responder_bytes->fetch_add(5);
  EXPECT_EQ(s.last_activity_ms->load(), 42u);
  EXPECT_EQ(s.initiator_to_responder_bytes->load(), 5u);
}

TEST_F(RelayStateTest, ReconnectReplacesEntryAndOldCleanUpLeavesIt) {
  ConnectedEnds ends;
  auto old_conn = test::make_memory_connection(io.get_executor(), 1);
  auto new_conn = test::make_memory_connection(io.get_executor(), 2);
  run(io, ends.register_end("u", old_conn.edge, nullptr));
  run(io, ends.register_end("u", new_conn.edge, nullptr));
  EXPECT_EQ(run(io, ends.end_count()), 1u);
  EXPECT_EQ(run(io, ends.find_end("u"))->connection->connection_id(), 2u);
  EXPECT_FALSE(run(io, ends.find_end_by_connection(1)));
  // The late clean-up of connection 1 names the same end, but the entry now belongs to connection
  // 2; the connection id must match before the entry is removed.
  run(io, ends.unregister_end("u", 1));
  EXPECT_TRUE(run(io, ends.find_end("u")));
  EXPECT_EQ(run(io, ends.find_end_by_connection(2))->first, "u");
  run(io, ends.unregister_end("u", 2));
  EXPECT_FALSE(run(io, ends.find_end("u")));
  EXPECT_EQ(run(io, ends.end_count()), 0u);
}

}  // namespace
}  // namespace mce::relay
