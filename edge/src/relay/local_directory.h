#pragma once
// The directory when every connection lives on the loop that owns the registries: each operation
// is answered in place from ConnectedEnds and the stream-pair rendezvous (relay_state.h), and a
// delivery is posted straight to the end's control queue.

#include <memory>

#include "relay/directory.h"
#include "relay/relay_state.h"

namespace mce::relay {

class LocalDirectory final : public Directory {
 public:
  LocalDirectory(std::shared_ptr<ConnectedEnds> ends, std::shared_ptr<PendingStreamPairs> pending,
                 std::shared_ptr<StreamPairWaiters> waiters);

  asio::awaitable<void> register_end(std::string end_uuid,
                                     std::shared_ptr<transport::Session> connection,
                                     SharedSend control_send, EndLimits limits) override;
  asio::awaitable<void> unregister_end(std::string end_uuid, std::uint64_t connection_id) override;
  asio::awaitable<std::optional<EndContact>> find_end(std::string end_uuid) override;
  asio::awaitable<std::optional<EndContact>> find_end_by_connection(
      std::uint64_t connection_id) override;
  bool deliver(const EndContact& to, std::string message) override;
  asio::awaitable<void> offer_stream(StreamPairKey key, StreamPair pair) override;
  asio::awaitable<ClaimResult> claim_stream(StreamPairKey key,
                                            std::chrono::steady_clock::duration wait) override;
  asio::awaitable<std::size_t> release_streams(std::uint64_t connection_id) override;

 private:
  std::shared_ptr<ConnectedEnds> ends_;
  std::shared_ptr<PendingStreamPairs> pending_;
  std::shared_ptr<StreamPairWaiters> waiters_;
};

}  // namespace mce::relay
