#pragma once
// The control protocol "MossyConduit/1.1": recognising the messages ends send, reading their
// targets, headers and status codes, and building the messages the edge sends. Nothing here
// fails: what cannot be read comes back as "not recognised", an absent value or empty text, and
// the caller decides what to log.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mce::relay {

enum class ControlMessageKind {
  OpenRequest,      // "POST /channel/..."
  CloseRequest,     // "DELETE /channel/..."
  OpenResponse,     // "MossyConduit/1.1 ..." with "Request: OpenChannel"
  CloseResponse,    // "MossyConduit/1.1 ..." with "Request: CloseChannel"
  UnknownResponse,  // "MossyConduit/1.1 ..." with another or no Request header
  NotRecognised,
};

ControlMessageKind recognise_control_message(std::string_view message);

// The second white-space separated word of the message with every leading "/channel/" and every
// trailing CR LF removed; empty when the message has fewer than two words.
std::string request_target(std::string_view message);

// The channel UUID of an open request; empty text makes the request invalid.
std::string open_request_channel_uuid(std::string_view message);

struct CloseRequestTarget {
  std::string channel_uuid;
  std::string instance_id;
};
CloseRequestTarget close_request_target(std::string_view message);

// The value of the first line (request or status line included) that begins with the name, a
// colon and one blank, trimmed of surrounding white space. Case-sensitive.
std::optional<std::string> get_header_value(std::string_view message, std::string_view name);

// The second word of the first line as a decimal number ("+" allowed in front), if it is one that
// fits 16 bits.
std::optional<std::uint16_t> get_status_code_from_response(std::string_view message);

std::string build_open_request(std::string_view channel_uuid, std::string_view instance_id);
std::string build_close_request(std::string_view channel_uuid, std::string_view instance_id);
std::string build_open_response(std::string_view instance_id, std::uint64_t send_stream_id,
                                std::uint64_t recv_stream_id);
std::string build_close_response(std::string_view instance_id);
std::string build_not_found_response(std::string_view instance_id);

// For the end's side of the conversation (and tests): an open response as an end writes it, with
// the stream ids as it reports them.
std::string build_open_response(std::string_view instance_id, std::string_view send_stream_id,
                                std::string_view recv_stream_id, int status = 200);

}  // namespace mce::relay
