/*
 * Keeps the state relay tasks meet on: which connection speaks for an end, the list of channel
 * sessions, and the rendezvous where an offered stream pair finds its claimant. Each registry sits
 * behind an awaitable lock, and what is taken out is generally moved to a local declared before
 * that lock, so that destructors, which may close streams, run after it is released. In the
 * rendezvous an offer serves a waiter or parks the pair, while a claim looks at the parked pairs,
 * leaves a waiter, looks again and then waits.
 */
#include "relay/relay_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <asio/this_coro.hpp>

#include "debug_logging/debug_logging.h"
#include "metrics/edge_metrics.h"
#include "relay/channel_stop.h"
#include "relay/control_queue.h"
#include "relay/on_loop.h"

namespace mce::relay {

// A half is shared by tasks of several loops (the transfer tasks, a session in the list, a stop);
// whichever lets go last, the half itself goes on its own loop.
SharedSend share_send(std::unique_ptr<transport::SendStream> send) {
  // Read before send is moved into the mutex. A null half yields an empty executor, for which
  // released_on returns the handle as it is.
  asio::any_io_executor loop = send ? send->executor() : asio::any_io_executor();
  return released_on(
      std::move(loop),
      std::make_shared<AsyncMutex<std::unique_ptr<transport::SendStream>>>(std::move(send)));
}

SharedRecv share_recv(std::unique_ptr<transport::RecvStream> recv) {
  asio::any_io_executor loop = recv ? recv->executor() : asio::any_io_executor();
  return released_on(
      std::move(loop),
      std::make_shared<AsyncMutex<std::unique_ptr<transport::RecvStream>>>(std::move(recv)));
}

StreamPair make_stream_pair(transport::BidiStream stream) {
  return StreamPair{share_send(std::move(stream.send)), share_recv(std::move(stream.recv))};
}

// Ids are kept as decimal text and matched as text, so an id that arrives as a string must be
// written the same way: 4 matches "4" but not "04".
StreamPairKey StreamPairKey::of(std::uint64_t connection_id, std::uint64_t send_stream_id,
                                std::uint64_t recv_stream_id) {
  return StreamPairKey{connection_id, std::to_string(send_stream_id),
                       std::to_string(recv_stream_id)};
}

namespace {
// Mixes the seed and the value differently, so the order of the parts counts: send 4 with recv 8
// normally hashes apart from send 8 with recv 4.
std::size_t combine(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}
}  // namespace

std::size_t StreamPairKeyHash::operator()(const StreamPairKey& key) const {
  std::size_t h = std::hash<std::uint64_t>{}(key.connection_id);
  h = combine(h, std::hash<std::string>{}(key.send_stream_id));
  return combine(h, std::hash<std::string>{}(key.recv_stream_id));
}

std::string to_string(const StreamPairKey& key) {
  return fmt::format("connection-{}-send-{}-recv-{}", key.connection_id, key.send_stream_id,
                     key.recv_stream_id);
}

// Holds the stream's lock until write_all has finished, so the bytes of two concurrent messages
// can't interleave. The message is a view: its buffer must live until this has been awaited. Both
// a null handle and a handle whose stream is gone give an error.
asio::awaitable<Result<void>> write_control_message(const SharedSend& control_send,
                                                    std::string_view message) {
  if (!control_send) co_return make_error("no control stream");
  auto send = co_await control_send->lock();
  if (!*send) co_return make_error("control stream closed");
  co_return co_await (*send)->write_all(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

// --- ConnectedEnds ---------------------------------------------------------------------------

asio::awaitable<void> ConnectedEnds::register_end(std::string end_uuid,
                                                  std::shared_ptr<transport::Session> connection,
                                                  SharedSend control_send,
                                                  const EndLimits& limits) {
  // The queue's writer writes to the end's control stream, so it runs on the end's loop.
  const asio::any_io_executor loop =
      connection ? connection->executor() : co_await asio::this_coro::executor;
  // Connection and control_send are passed as copies here because both are moved into the registry
  // entry below.
  auto queue = ControlQueue::create(loop, end_uuid, connection, control_send, limits);
  ConnectedEnd replaced;
  std::vector<std::shared_ptr<transport::Session>> to_close;
  {
    auto ends = co_await ends_.lock();
    // connections_ has no lock of its own; the lock on ends_ covers it here, in unregister_end and
    // in connection_count. Newer connections are appended, so the front is the oldest.
    auto& held = connections_[end_uuid];
    if (connection) held.emplace_back(connection->connection_id(), connection);
    // With a bound of 16, a 17th connection pushes out the first. A bound of 0 acts as 1, so a
    // registration can't close the connection it has just added. An entry whose session is already
    // destroyed is popped without a close or a log line.
    while (held.size() > std::max<std::size_t>(limits.connections_per_end, 1)) {
      if (auto oldest = held.front().second.lock()) to_close.push_back(std::move(oldest));
      held.pop_front();
    }
    auto& entry = (*ends)[end_uuid];
    // The latest registration wins: lookups by end see this connection from now on, even while
    // older ones of the same end remain open.
    replaced = std::exchange(
        entry, ConnectedEnd{std::move(connection), std::move(control_send), std::move(queue)});
  }
  for (const auto& oldest : to_close) {
    metrics::edge().end_limit_hits[metrics::EndLimit::ConnectionsPerEnd].inc();
    MCE_LOG_WARN(log::Category::ChannelSession,
                 "[CHANNEL SESSION] [{}] End {} has more than {} connections; closing its oldest "
                 "connection {}",
                 end_uuid, limits.connections_per_end, oldest->connection_id());
    // Closed on its own loop; the operation holds the session until it has run there.
    call_on(oldest->executor(), [oldest] { oldest->close("too many connections of this end"); });
  }
  // The replaced handles go here, after the lock is released.
}

// Removes the end's entry only if it still belongs to this connection. If an end reconnects as
// connection 6 before 5 is cleaned up, unregistering 5 takes it off the connection list but leaves
// the entry of 6 in place.
asio::awaitable<void> ConnectedEnds::unregister_end(std::string end_uuid,
                                                    std::uint64_t connection_id) {
  // Outlives the lock below, so the connection, stream and queue handles are let go after it is
  // released.
  std::optional<ConnectedEnd> removed;
  {
    auto ends = co_await ends_.lock();
    if (auto held = connections_.find(end_uuid); held != connections_.end()) {
      std::erase_if(held->second, [&](const auto& c) { return c.first == connection_id; });
      // Drops the end's empty list, so that ends which have left don't pile up in the map.
      if (held->second.empty()) connections_.erase(held);
    }
    auto it = ends->find(end_uuid);
    if (it != ends->end() && it->second.connection &&
        it->second.connection->connection_id() == connection_id) {
      removed = std::move(it->second);
      ends->erase(it);
    }
  }
}

// Counts list entries without checking that their sessions are still alive, so one that was
// destroyed but not yet unregistered still counts.
asio::awaitable<std::size_t> ConnectedEnds::connection_count(std::string end_uuid) {
  auto ends = co_await ends_.lock();
  auto held = connections_.find(end_uuid);
  co_return held == connections_.end() ? 0 : held->second.size();
}

asio::awaitable<std::optional<ConnectedEnd>> ConnectedEnds::find_end(std::string end_uuid) {
  auto ends = co_await ends_.lock();
  auto it = ends->find(end_uuid);
  if (it == ends->end()) co_return std::nullopt;
  // A copy of the handles, which stay usable by the caller after the end is unregistered or
  // replaced.
  co_return it->second;
}

// Scans the current entry of each end. An older connection that a newer one has replaced isn't
// found, even if it is still open.
asio::awaitable<std::optional<std::pair<std::string, ConnectedEnd>>>
ConnectedEnds::find_end_by_connection(std::uint64_t connection_id) {
  auto ends = co_await ends_.lock();
  for (const auto& [uuid, end] : *ends) {
    if (end.connection && end.connection->connection_id() == connection_id) {
      co_return std::make_pair(uuid, end);
    }
  }
  co_return std::nullopt;
}

asio::awaitable<std::size_t> ConnectedEnds::end_count() {
  auto ends = co_await ends_.lock();
  co_return ends->size();
}

// --- SessionList -----------------------------------------------------------------------------

asio::awaitable<void> SessionList::add_session(ChannelSession session) {
  auto sessions = co_await sessions_.lock();
  sessions->push_back(std::move(session));
}

// Counting and adding happen under one lock, so two requests can't both take the last place. A
// session counts as pending while its initiator_streams are unset: with max_pending 256, an end
// with 256 such sessions is refused, however many established ones it has.
asio::awaitable<SessionList::AddOutcome> SessionList::add_session_bounded(ChannelSession session,
                                                                          std::size_t max_pending) {
  auto sessions = co_await sessions_.lock();
  std::size_t pending = 0;
  for (const auto& s : *sessions) {
    if (s.initiator_end_uuid == session.initiator_end_uuid && !s.initiator_streams) ++pending;
  }
  if (pending >= max_pending) co_return AddOutcome::TooManyPending;
  sessions->push_back(std::move(session));
  co_return AddOutcome::Added;
}

// Returns a copy of the first match in list order. The predicate runs with the list locked, so it
// should be short and mustn't wait for anything that needs this list.
asio::awaitable<std::optional<ChannelSession>> SessionList::find_session(
    std::function<bool(const ChannelSession&)> predicate) {
  auto sessions = co_await sessions_.lock();
  auto it = std::find_if(sessions->begin(), sessions->end(), predicate);
  if (it == sessions->end()) co_return std::nullopt;
  co_return *it;
}

// Returns the list size before and after, so (5, 3) means two sessions were removed. Both ids must
// be equal to the given ones; an empty argument is compared as such and isn't a wildcard.
asio::awaitable<std::pair<std::size_t, std::size_t>> SessionList::remove_session_by_instances(
    std::optional<std::string> initiator_instance_id,
    std::optional<std::string> responder_instance_id, ChannelEnding ending) {
  List removed;  // released after the lock, so closing streams never runs under it
  std::pair<std::size_t, std::size_t> counts;
  {
    auto sessions = co_await sessions_.lock();
    counts.first = sessions->size();
    // The stable partition keeps the remaining sessions in their order, which find_session depends
    // on for its first match.
    auto keep = std::stable_partition(sessions->begin(), sessions->end(), [&](const auto& s) {
      return !(s.initiator_instance_id == initiator_instance_id &&
               s.responder_instance_id == responder_instance_id);
    });
    std::move(keep, sessions->end(), std::back_inserter(removed));
    sessions->erase(keep, sessions->end());
    counts.second = sessions->size();
    // Done under the lock, so other users of the list can't see a session gone from it whose relay
    // hasn't been told to stop.
    for (const auto& session : removed) stop_channel_relay(session, ending);
  }
  co_return counts;
}

asio::awaitable<std::size_t> SessionList::remove_sessions_of_end(std::string end_uuid,
                                                                 std::uint64_t connection_id,
                                                                 const SessionLogSink& log_sink) {
  // A side is over when it names this end and either lists this connection or lists none. With ids
  // {5, 6}, losing 6 ends the session and losing 9 doesn't; with no ids, losing any connection of
  // the end does. One side being over is enough to remove the session.
  auto over = [&](const std::optional<std::string>& end, const std::vector<std::uint64_t>& ids) {
    return end == end_uuid &&
           (ids.empty() || std::find(ids.begin(), ids.end(), connection_id) != ids.end());
  };
  List removed;
  {
    auto sessions = co_await sessions_.lock();
    auto keep = std::stable_partition(sessions->begin(), sessions->end(), [&](const auto& s) {
      return !over(s.initiator_end_uuid, s.initiator_connection_ids) &&
             !over(s.responder_end_uuid, s.responder_connection_ids);
    });
    std::move(keep, sessions->end(), std::back_inserter(removed));
    sessions->erase(keep, sessions->end());
    for (const auto& session : removed) {
      stop_channel_relay(session, ChannelEnding::EndGone);
      // The sink runs with the list locked and must not wait for it. An empty sink is skipped.
      if (log_sink) log_sink("End", session);
    }
  }
  co_return removed.size();
}

asio::awaitable<std::size_t> SessionList::session_count() {
  auto sessions = co_await sessions_.lock();
  co_return sessions->size();
}

// --- Rendezvous ------------------------------------------------------------------------------

std::size_t ParkedStreamPairs::IdsHash::operator()(
    const std::pair<std::string, std::string>& ids) const {
  return combine(std::hash<std::string>{}(ids.first), std::hash<std::string>{}(ids.second));
}

// Parks the pair under its key and returns the pair it displaced, if any, for the caller to drop
// once its locks are released. A second offer for the same key replaces the first and leaves size_
// unchanged.
std::optional<StreamPair> ParkedStreamPairs::park(const StreamPairKey& key, StreamPair pair) {
  auto& pairs = by_connection_[key.connection_id];
  auto [slot, inserted] =
      pairs.try_emplace({key.send_stream_id, key.recv_stream_id}, std::move(pair));
  if (inserted) {
    ++size_;
    return std::nullopt;
  }
  // try_emplace doesn't move from its argument when the key exists, so pair is still whole here.
  return std::exchange(slot->second, std::move(pair));
}

std::optional<StreamPair> ParkedStreamPairs::take(const StreamPairKey& key) {
  auto connection = by_connection_.find(key.connection_id);
  if (connection == by_connection_.end()) return std::nullopt;
  auto it = connection->second.find({key.send_stream_id, key.recv_stream_id});
  if (it == connection->second.end()) return std::nullopt;
  StreamPair pair = std::move(it->second);
  connection->second.erase(it);
  // An inner map is removed with its last pair, so a connection with nothing parked takes no
  // space.
  if (connection->second.empty()) by_connection_.erase(connection);
  --size_;
  return pair;
}

std::vector<StreamPair> ParkedStreamPairs::take_connection(std::uint64_t connection_id) {
  std::vector<StreamPair> taken;
  auto connection = by_connection_.find(connection_id);
  if (connection == by_connection_.end()) return taken;
  for (auto& [ids, pair] : connection->second) taken.push_back(std::move(pair));
  by_connection_.erase(connection);
  // size_ counts pairs over all connections: with 10 parked, taking a connection that has 3 leaves
  // 7.
  size_ -= taken.size();
  return taken;
}

bool ParkedStreamPairs::contains(const StreamPairKey& key) const {
  auto connection = by_connection_.find(key.connection_id);
  return connection != by_connection_.end() &&
         connection->second.contains({key.send_stream_id, key.recv_stream_id});
}

asio::awaitable<std::size_t> PendingStreamPairs::release_connection(std::uint64_t connection_id) {
  std::vector<StreamPair> released;  // closed after the lock is released
  {
    auto pairs = co_await pairs_.lock();
    released = pairs->take_connection(connection_id);
  }
  co_return released.size();
}

asio::awaitable<void> offer_stream_pair(PendingStreamPairs& pending, StreamPairWaiters& waiters,
                                        StreamPairKey key, StreamPair pair) {
  // Declared before both locks, so a displaced or returned pair is destroyed after they are
  // released.
  std::optional<StreamPair> dropped;
  {
    auto waiting = co_await waiters.lock();
    auto it = waiting->find(key);
    if (it != waiting->end()) {
      OneShotSender<StreamPair> sender = std::move(it->second);
      // The waiter leaves the map before the send because a sender can be used once; a later offer
      // for this key then parks its pair.
      waiting->erase(it);
      // A claimant that has stopped waiting gives the pair back; it is dropped below.
      dropped = sender.send(std::move(pair));
    } else {
      // The waiters stay locked while the pair is parked. Otherwise a claimant could add its
      // waiter and take its second look before the pair arrived, then wait for a pair that is
      // already parked. The order is waiters before pending; claim_stream_pair doesn't hold both,
      // so the two can't deadlock.
      auto parked = co_await pending.lock();
      dropped = parked->park(key, std::move(pair));
    }
  }
}

namespace {
asio::awaitable<std::optional<StreamPair>> take_parked(PendingStreamPairs& pending,
                                                       const StreamPairKey& key) {
  auto parked = co_await pending.lock();
  co_return parked->take(key);
}

// Removes the waiter for the key only if it is still ours: a later claim for the same key may have
// put its own there.
asio::awaitable<void> remove_own_waiter(StreamPairWaiters& waiters, const StreamPairKey& key,
                                        const void* channel) {
  // Destroyed after the lock is released; dropping a sender wakes its receiver if one is waiting.
  std::optional<OneShotSender<StreamPair>> removed;
  auto waiting = co_await waiters.lock();
  auto it = waiting->find(key);
  if (it != waiting->end() && it->second.channel() == channel) {
    removed = std::move(it->second);
    waiting->erase(it);
  }
}
}  // namespace

// The wait bounds the receive step alone, not the time spent getting locks. Of two claims for one
// key, the later one takes over the waiter and the earlier ends with SenderGone.
asio::awaitable<ClaimResult> claim_stream_pair(PendingStreamPairs& pending,
                                               StreamPairWaiters& waiters, StreamPairKey key,
                                               std::chrono::steady_clock::duration wait) {
  if (auto pair = co_await take_parked(pending, key)) {
    co_return ClaimResult{ClaimOutcome::FoundParked, std::move(pair)};
  }

  auto [sender, receiver] = make_oneshot<StreamPair>();
  // Used purely as an identity. The receiver keeps the channel's state alive, so no other channel
  // can have the same address meanwhile.
  const void* channel = receiver.channel();
  {
    std::optional<OneShotSender<StreamPair>> replaced;
    auto waiting = co_await waiters.lock();
    auto [slot, inserted] = waiting->try_emplace(key, std::move(sender));
    if (!inserted) {
      replaced = std::move(slot->second);  // its claimant ends with "sender gone"
      // The sender is still intact here, since try_emplace leaves its arguments alone when the key
      // is taken.
      slot->second = std::move(sender);
    }
  }

  // Offered between the first look and the insertion of the waiter: it was parked.
  if (auto pair = co_await take_parked(pending, key)) {
    co_await remove_own_waiter(waiters, key, channel);
    co_return ClaimResult{ClaimOutcome::FoundParked, std::move(pair)};
  }

  // Returns at once if an offer has already served the waiter. After Received or SenderGone there
  // is nothing to remove: the offer erased the waiter, or a later claim's sender now stands in its
  // place.
  switch (co_await receiver.receive(wait)) {
    case ReceiveOutcome::Received:
      co_return ClaimResult{ClaimOutcome::DeliveredWhileWaiting, receiver.take()};
    case ReceiveOutcome::SenderGone:
      co_return ClaimResult{ClaimOutcome::SenderGone, std::nullopt};
    case ReceiveOutcome::Expired:
      break;
  }
  co_await remove_own_waiter(waiters, key, channel);
  // An offer may have served the waiter while we waited for the lock to remove it; the pair is
  // taken rather than lost with the receiver.
  if (auto pair = receiver.take()) {
    co_return ClaimResult{ClaimOutcome::DeliveredWhileWaiting, std::move(pair)};
  }
  // The waiter is gone by now, so a pair offered later is parked until another claim takes it or
  // its connection is released.
  co_return ClaimResult{ClaimOutcome::WaitExpired, std::nullopt};
}

}  // namespace mce::relay
