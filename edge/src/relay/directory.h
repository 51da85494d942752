#pragma once
// What the relay asks about ends it does not own: where an end is connected, who sent a message,
// how a message reaches an end's control stream, and the pairing of the stream an end names with
// the channel that waits for it. Handlers go through this interface and never touch another end's
// control stream or the registries behind it.
//
// Every operation is a message: a coroutine that returns the answer, or, for delivery, a posting
// that returns at once. Today the registries and every connection live on one loop and
// LocalDirectory answers in place; with a loop per core the answers come from whichever loop owns
// the registries, and a delivery travels to the loop the end's connection lives on.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "relay/end_limits.h"
#include "relay/relay_state.h"
#include "transport/transport.h"

namespace mce::relay {

class ControlQueue;

// An end as it was registered when it was looked up: the connection its control stream belongs
// to. A contact stays valid after the end moves on; a message delivered to it then goes to the
// connection it names, which may be closing.
struct EndContact {
  std::string end_uuid;
  std::shared_ptr<transport::Session> connection;
  // Where deliveries to this end are queued; only a Directory uses it.
  std::shared_ptr<ControlQueue> route;
};

class Directory {
 public:
  virtual ~Directory() = default;

  // Makes the connection the end's registered one, with the outgoing control queue that writes to
  // control_send (control_queue.h); closes the end's oldest connections beyond
  // limits.connections_per_end. See ConnectedEnds::register_end.
  virtual asio::awaitable<void> register_end(std::string end_uuid,
                                             std::shared_ptr<transport::Session> connection,
                                             SharedSend control_send, EndLimits limits) = 0;
  // Forgets the connection; the end's entry goes only while it still holds this connection.
  virtual asio::awaitable<void> unregister_end(std::string end_uuid,
                                               std::uint64_t connection_id) = 0;

  // The end's registered connection.
  virtual asio::awaitable<std::optional<EndContact>> find_end(std::string end_uuid) = 0;
  // The end whose registered connection this is: who sent a control message.
  virtual asio::awaitable<std::optional<EndContact>> find_end_by_connection(
      std::uint64_t connection_id) = 0;

  // Queues the message for the end at the contact and returns at once; it is written in the order
  // of the deliveries to that end. False when it was not queued (see ControlQueue::post).
  virtual bool deliver(const EndContact& to, std::string message) = 0;

  // The stream an end opened, under its key: handed to the claim that waits for it, or parked.
  virtual asio::awaitable<void> offer_stream(StreamPairKey key, StreamPair pair) = 0;
  // The stream offered under the key, waiting at most `wait` for it.
  virtual asio::awaitable<ClaimResult> claim_stream(StreamPairKey key,
                                                    std::chrono::steady_clock::duration wait) = 0;
  // Drops the streams parked for the connection (nobody can name them once it has ended).
  virtual asio::awaitable<std::size_t> release_streams(std::uint64_t connection_id) = 0;
};

}  // namespace mce::relay
