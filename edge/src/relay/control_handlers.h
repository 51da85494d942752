#pragma once
// What the edge does with each control message an end sends: recognise it and run its handler,
// each message in a task of its own. The edge relays requests and responses between the two ends
// of a channel, rewriting instance ids; apart from the 404 answer to an unmatched close request it
// never answers an end itself, and it reports failures only in its diagnostic log.
//
// Every request or response is acted on only when it comes from the end it speaks for: an open
// request from the channel's initiator end, a close request or response from the end whose
// instance id it names, an open response from the session's responder end. Anything else is
// treated like a message that matches no channel.
//
// Handlers find ends and deliver messages to them through the directory (directory.h), which
// posts each message to the end's outgoing queue (control_queue.h): no handler ever waits on
// another end's reading, nor touches another end's control stream.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "relay/input_log.h"
#include "relay/relay_objects.h"
#include "transport/transport.h"

namespace mce::relay {

// Frames the queued control bytes (see frame_control_packets) and starts one detached
// handle_single_control_packet task per complete packet, in stream order, on the caller's
// executor. Returns the new queued size.
// `input_log` is the connection's budget of log lines (input_log.h); null for none.
std::size_t handle_control_packets(const asio::any_io_executor& executor,
                                   std::span<std::uint8_t> buffer, std::size_t queued,
                                   const std::shared_ptr<transport::Session>& connection,
                                   const RelayObjects& relay,
                                   const std::shared_ptr<InputLog>& input_log = nullptr);

// `connection` is the connection the message arrived on.
asio::awaitable<void> handle_single_control_packet(std::string message,
                                                   std::shared_ptr<transport::Session> connection,
                                                   RelayObjects relay,
                                                   std::shared_ptr<InputLog> input_log = nullptr);

asio::awaitable<void> handle_open_channel_request(std::string message,
                                                  std::shared_ptr<transport::Session> connection,
                                                  RelayObjects relay,
                                                  std::shared_ptr<InputLog> input_log = nullptr);
asio::awaitable<void> handle_close_channel_request(std::string message,
                                                   std::shared_ptr<transport::Session> connection,
                                                   RelayObjects relay,
                                                   std::shared_ptr<InputLog> input_log = nullptr);
asio::awaitable<void> handle_close_channel_response(std::string message,
                                                    std::shared_ptr<transport::Session> connection,
                                                    RelayObjects relay,
                                                    std::shared_ptr<InputLog> input_log = nullptr);

}  // namespace mce::relay
