#pragma once
// Joining a channel together once the responder end has accepted it, and copying its bytes.
//
// The responder opens a stream to the edge and names it in its open response; the edge claims
// that stream from the rendezvous, opens a stream of its own to the initiator end, records both in
// the session, tells the initiator which stream to use and starts one transfer task per direction.

#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "relay/input_log.h"
#include "relay/relay_objects.h"
#include "transport/transport.h"

namespace mce::relay {

// The most one pass of a relay direction moves: one transport chunk.
inline constexpr std::size_t kTransferChunkSize = transport::kChunkCapacity;

// `connection` is the responder's connection the open response arrived on.
asio::awaitable<void> handle_open_channel_response(std::string message,
                                                   std::shared_ptr<transport::Session> connection,
                                                   RelayObjects relay,
                                                   std::shared_ptr<InputLog> input_log = nullptr);

// Each copies one direction of an established session in chunks of up to 64 KiB until its source
// ends or fails; the other direction runs on. When the source ends cleanly the destination is
// finished too, so the far end sees the end of the data where the near end put it.
asio::awaitable<void> transfer_task_from_initiator_to_responder(ChannelSession session);
asio::awaitable<void> transfer_task_from_responder_to_initiator(ChannelSession session);

}  // namespace mce::relay
