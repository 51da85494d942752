#pragma once
// The relay's shared state: the registry of connected ends, the list of channel sessions and the
// two halves of the stream-pair rendezvous. Each object is created once at start-up and shared by
// handle; the connections of every network loop use them, and each object sits behind its own
// asynchronous mutex (which coroutines of different loops may share).
//
// Lock order (the only nestings that exist): StreamPairWaiters -> PendingStreamPairs,
// SessionList -> ConnectedEnds. Everything else copies what it needs under one lock and does
// network I/O after releasing it; no lock is held while a control stream is written.

#include <algorithm>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "authorizations/channel_mapper.h"
#include "relay/async_mutex.h"
#include "relay/end_limits.h"
#include "relay/input_log.h"
#include "relay/oneshot.h"
#include "transport/transport.h"

namespace mce::relay {

using SharedSend = std::shared_ptr<AsyncMutex<std::unique_ptr<transport::SendStream>>>;
using SharedRecv = std::shared_ptr<AsyncMutex<std::unique_ptr<transport::RecvStream>>>;

SharedSend share_send(std::unique_ptr<transport::SendStream> send);
SharedRecv share_recv(std::unique_ptr<transport::RecvStream> recv);

// The two halves of one bidirectional stream. Copies reach the same halves; a half closes when its
// last holder lets go.
struct StreamPair {
  SharedSend send;
  SharedRecv recv;
};

StreamPair make_stream_pair(transport::BidiStream stream);

// Names one stream an end opened: the connection it arrived on and its two stream ids. The
// claiming side puts in the ids an end reported verbatim, so they are text, and "04" names no
// stream the accepting side offered as 4.
struct StreamPairKey {
  std::uint64_t connection_id = 0;
  std::string send_stream_id;
  std::string recv_stream_id;

  // The key of a stream as the transport numbers it.
  static StreamPairKey of(std::uint64_t connection_id, std::uint64_t send_stream_id,
                          std::uint64_t recv_stream_id);

  bool operator==(const StreamPairKey&) const = default;
};

struct StreamPairKeyHash {
  std::size_t operator()(const StreamPairKey& key) const;
};

// "connection-{}-send-{}-recv-{}": how log lines show a key.
std::string to_string(const StreamPairKey& key);

// Writes one whole control message, holding the stream's lock for exactly that message so that
// messages from different tasks never interleave.
asio::awaitable<Result<void>> write_control_message(const SharedSend& control_send,
                                                    std::string_view message);

// ---------------------------------------------------------------------------------------------
// ConnectedEnds

class ControlQueue;

struct ConnectedEnd {
  std::shared_ptr<transport::Session> connection;
  SharedSend control_send;
  // Every message to this end goes through this queue (control_queue.h), never straight to
  // control_send.
  std::shared_ptr<ControlQueue> control_queue;
};

class ConnectedEnds {
 public:
  using Map = std::unordered_map<std::string, ConnectedEnd>;

  // Replaces an entry of the same end; the older entry's handles are released. The new entry gets
  // its outgoing control queue with the limits' bounds. The end's connections are counted: beyond
  // `limits.connections_per_end` the oldest one is closed (its own clean-up removes it later).
  asio::awaitable<void> register_end(std::string end_uuid,
                                     std::shared_ptr<transport::Session> connection,
                                     SharedSend control_send, const EndLimits& limits = {});
  // Removes the end's entry only while it still holds this connection, so the clean-up of an old
  // connection leaves a newer connection of the same end in place. The connection no longer
  // counts for the end either way.
  asio::awaitable<void> unregister_end(std::string end_uuid, std::uint64_t connection_id);
  // The end's connections that count against its bound, oldest first.
  asio::awaitable<std::size_t> connection_count(std::string end_uuid);
  asio::awaitable<std::optional<ConnectedEnd>> find_end(std::string end_uuid);
  // The end registered with this connection, if any: who sent a control message.
  asio::awaitable<std::optional<std::pair<std::string, ConnectedEnd>>> find_end_by_connection(
      std::uint64_t connection_id);
  asio::awaitable<std::size_t> end_count();

  // For the few callers that must hold the registry while doing more (the reaper writes close
  // requests under it; the status document reads it under the session list).
  asio::awaitable<AsyncGuard<Map>> lock() { return ends_.lock(); }

 private:
  AsyncMutex<Map> ends_;
  // Per end UUID, its registered connections, oldest first; touched only under the ends_ lock.
  std::unordered_map<std::string,
                     std::deque<std::pair<std::uint64_t, std::weak_ptr<transport::Session>>>>
      connections_;
};

// ---------------------------------------------------------------------------------------------
// ChannelSession and SessionList

// How a session left the list. It decides how the channel's streams end towards the ends
// (channel_stop.h).
enum class ChannelEnding {
  Closed,        // a close request and its close response: both ends agreed
  Reaped,        // idle, and the ends did not answer the reaper's close requests in time
  EndGone,       // the control stream of one of its ends ended
  EdgeStopping,  // the edge is stopping
};

class ChunkRing;

// Whether a session's relay has been stopped; shared by every copy of the session. The stop and
// the transfer tasks of the two directions may run on three different loops, so everything but
// `stopped` is read and written under `mutex`, and a task checks `stopped` under it before it
// counts a chunk or marks one in hand.
struct RelayStopState {
  std::atomic<bool> stopped{false};
  std::mutex mutex;
  ChannelEnding ending = ChannelEnding::Closed;
  // Per direction (0: initiator to responder, 1: responder to initiator): chunks its transfer
  // has taken from the source and not yet handed to the destination stream (one being written;
  // where the two streams sit on different loops, also those in the ring between them).
  int in_hand[2] = {0, 0};
  // Per direction: its source ended cleanly and the end of the data was passed on. Such a
  // direction is complete; a stop lets its last bytes and FIN reach the destination rather than
  // resetting them away.
  bool finished[2] = {false, false};
  // Per direction whose two streams sit on different loops: the ring between them, which a stop
  // closes so that both of its tasks wake up.
  std::shared_ptr<ChunkRing> rings[2];
};

struct ChannelSession {
  std::optional<std::string> channel_uuid;
  std::optional<std::string> initiator_instance_id;
  std::optional<std::string> responder_instance_id;
  std::optional<std::string> initiator_end_uuid;
  std::optional<std::string> responder_end_uuid;
  // The connections of each end the channel runs over: the one the open request came on or went
  // to and, once established, the one that carries the end's stream (mostly the same one). The
  // channel ends when one of them ends; another connection of the same end does not end it. Both
  // are kept because the stream's connection can end while the channel is being set up, before it
  // is noted here. Empty: any connection of the end.
  std::vector<std::uint64_t> initiator_connection_ids;
  std::vector<std::uint64_t> responder_connection_ids;
  std::optional<StreamPair> initiator_streams;
  std::optional<StreamPair> responder_streams;
  // Shared cells: every copy of the session sees the same values, so the transfer tasks'
  // updates reach the list entry and the session log.
  std::shared_ptr<std::atomic<std::uint64_t>> last_activity_ms =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> initiator_to_responder_bytes =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> responder_to_initiator_bytes =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  // Set once, when the session leaves the list: from then on nothing more is relayed or counted.
  std::shared_ptr<RelayStopState> relay_stop = std::make_shared<RelayStopState>();
  std::optional<std::uint16_t> destination_port;
  std::uint8_t protocol = 0;
};

// Notes a connection a channel runs over (ChannelSession's connection ids), once.
inline void note_connection(std::vector<std::uint64_t>& ids, std::uint64_t connection_id) {
  if (std::find(ids.begin(), ids.end(), connection_id) == ids.end()) ids.push_back(connection_id);
}

// An absent identifier is written as empty text.
inline const std::string& text_or_empty(const std::optional<std::string>& value) {
  static const std::string empty;
  return value ? *value : empty;
}

// Receives "Start" and "End" records; wired by start-up to the session log. Called on any network
// loop, from several at once (for "End" records of a disconnecting end, under the SessionList
// lock), so it must be thread-safe, return at once and leave any delivery to other tasks.
using SessionLogSink = std::function<void(std::string_view event, const ChannelSession& session)>;

class SessionList {
 public:
  using List = std::vector<ChannelSession>;

  asio::awaitable<void> add_session(ChannelSession session);

  enum class AddOutcome { Added, TooManyPending };
  // Appends the session unless its initiator end already holds `max_pending` sessions that are
  // not established yet. Checked and appended under one lock. A repeated open request (same
  // channel, same initiator instance id) is a session of its own: the pending bound is what keeps
  // such repeats from growing the list.
  asio::awaitable<AddOutcome> add_session_bounded(ChannelSession session, std::size_t max_pending);

  // A copy of the first session in list order that satisfies the predicate.
  asio::awaitable<std::optional<ChannelSession>> find_session(
      std::function<bool(const ChannelSession&)> predicate);

  // Removes every session whose two instance ids equal the given ones (absent equals only
  // absent) and stops its relay (stop_channel_relay) before the lock is released. Returns the
  // number of sessions before and after.
  asio::awaitable<std::pair<std::size_t, std::size_t>> remove_session_by_instances(
      std::optional<std::string> initiator_instance_id,
      std::optional<std::string> responder_instance_id, ChannelEnding ending);

  // Removes every session the end takes part in over this connection (ChannelSession's
  // connection ids) and, in list order and under the lock, stops its relay and then sends its
  // "End" record, so the record counts exactly what was relayed. Returns how many were removed.
  asio::awaitable<std::size_t> remove_sessions_of_end(std::string end_uuid,
                                                      std::uint64_t connection_id,
                                                      const SessionLogSink& log_sink);

  asio::awaitable<std::size_t> session_count();

  asio::awaitable<AsyncGuard<List>> lock() { return sessions_.lock(); }

 private:
  AsyncMutex<List> sessions_;
};

// ---------------------------------------------------------------------------------------------
// Stream-pair rendezvous

// The streams offered and not claimed yet, found by their key and, for the clean-up of a
// connection, by the connection they arrived on.
class ParkedStreamPairs {
 public:
  // Parks the pair under the key and returns the pair it replaces there, if any.
  std::optional<StreamPair> park(const StreamPairKey& key, StreamPair pair);
  std::optional<StreamPair> take(const StreamPairKey& key);
  // Every pair parked for the connection, taken out.
  std::vector<StreamPair> take_connection(std::uint64_t connection_id);
  bool contains(const StreamPairKey& key) const;
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  template <typename F>
  void for_each(F&& f) const {
    for (const auto& [connection_id, pairs] : by_connection_) {
      for (const auto& [ids, pair] : pairs) f(pair);
    }
  }

 private:
  struct IdsHash {
    std::size_t operator()(const std::pair<std::string, std::string>& ids) const;
  };
  using Pairs =
      std::unordered_map<std::pair<std::string, std::string>, StreamPair, IdsHash>;  // send, recv
  std::unordered_map<std::uint64_t, Pairs> by_connection_;
  std::size_t size_ = 0;
};

class PendingStreamPairs {
 public:
  using Map = ParkedStreamPairs;
  asio::awaitable<AsyncGuard<Map>> lock() { return pairs_.lock(); }

  // Drops every pair parked for the connection: once the connection has ended nobody can claim
  // them, and each one keeps a stream open.
  asio::awaitable<std::size_t> release_connection(std::uint64_t connection_id);

 private:
  AsyncMutex<Map> pairs_;
};

class StreamPairWaiters {
 public:
  using Map = std::unordered_map<StreamPairKey, OneShotSender<StreamPair>, StreamPairKeyHash>;
  asio::awaitable<AsyncGuard<Map>> lock() { return waiters_.lock(); }

 private:
  AsyncMutex<Map> waiters_;
};

enum class ClaimOutcome { FoundParked, DeliveredWhileWaiting, WaitExpired, SenderGone };

struct ClaimResult {
  ClaimOutcome outcome;
  std::optional<StreamPair> pair;  // present for FoundParked and DeliveredWhileWaiting
};

inline constexpr std::chrono::seconds kStreamPairWait{30};

// A key's offer and its claims all run on the loop of the key's connection (the stream arrived on
// it, and the open response naming it came on it), so the one-shot channel between them
// (oneshot.h) never crosses loops; only the registries' locks are shared.

// Hands the pair to the claimant waiting for the key, or parks it.
asio::awaitable<void> offer_stream_pair(PendingStreamPairs& pending, StreamPairWaiters& waiters,
                                        StreamPairKey key, StreamPair pair);

// The pair offered under the key, waiting at most `wait` for it.
asio::awaitable<ClaimResult> claim_stream_pair(
    PendingStreamPairs& pending, StreamPairWaiters& waiters, StreamPairKey key,
    std::chrono::steady_clock::duration wait = kStreamPairWait);

}  // namespace mce::relay
