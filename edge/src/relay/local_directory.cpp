/*
 * Answers directory calls by forwarding them to three shared registries, without any state or
 * locking of its own. End lookups go to ConnectedEnds and are repacked as an EndContact, whose
 * queue deliver then posts to; stream offers and claims meet through the pending pairs and the
 * waiters. The registries do their own locking across suspensions, so the directory must stay
 * alive until an awaited call has finished.
 */
#include "relay/local_directory.h"

#include "relay/control_queue.h"

namespace mce::relay {

LocalDirectory::LocalDirectory(std::shared_ptr<ConnectedEnds> ends,
                               std::shared_ptr<PendingStreamPairs> pending,
                               std::shared_ptr<StreamPairWaiters> waiters)
    : ends_(std::move(ends)), pending_(std::move(pending)), waiters_(std::move(waiters)) {}

asio::awaitable<void> LocalDirectory::register_end(std::string end_uuid,
                                                   std::shared_ptr<transport::Session> connection,
                                                   SharedSend control_send, EndLimits limits) {
  co_await ends_->register_end(std::move(end_uuid), std::move(connection), std::move(control_send),
                               limits);
}

asio::awaitable<void> LocalDirectory::unregister_end(std::string end_uuid,
                                                     std::uint64_t connection_id) {
  co_await ends_->unregister_end(std::move(end_uuid), connection_id);
}

asio::awaitable<std::optional<EndContact>> LocalDirectory::find_end(std::string end_uuid) {
  // Passed as a copy, since end_uuid is still needed for the contact built below.
  auto end = co_await ends_->find_end(end_uuid);
  if (!end) co_return std::nullopt;
  co_return EndContact{std::move(end_uuid), std::move(end->connection),
                       std::move(end->control_queue)};
}

asio::awaitable<std::optional<EndContact>> LocalDirectory::find_end_by_connection(
    std::uint64_t connection_id) {
  auto end = co_await ends_->find_end_by_connection(connection_id);
  if (!end) co_return std::nullopt;
  co_return EndContact{std::move(end->first), std::move(end->second.connection),
                       std::move(end->second.control_queue)};
}

// Doesn't suspend. False means the contact has no queue or the queue's post returned false.
bool LocalDirectory::deliver(const EndContact& to, std::string message) {
  return to.route && to.route->post(std::move(message));
}

asio::awaitable<void> LocalDirectory::offer_stream(StreamPairKey key, StreamPair pair) {
  co_await offer_stream_pair(*pending_, *waiters_, std::move(key), std::move(pair));
}

asio::awaitable<ClaimResult> LocalDirectory::claim_stream(
    StreamPairKey key, std::chrono::steady_clock::duration wait) {
  co_return co_await claim_stream_pair(*pending_, *waiters_, std::move(key), wait);
}

// Releases parked pairs and leaves waiters alone: a claim still waiting for a stream of this
// connection ends through its own wait.
asio::awaitable<std::size_t> LocalDirectory::release_streams(std::uint64_t connection_id) {
  co_return co_await pending_->release_connection(connection_id);
}

}  // namespace mce::relay
