// Control messages as the handlers read them: recognition, targets, headers and status codes, and
// the messages the edge builds from what it read.

#include <string>

#include "fuzz_support.h"
#include "relay/control_messages.h"

using namespace mce;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::silence_edge_log();
  const std::string_view message = fuzz::as_text(data, size);
  const auto kind = relay::recognise_control_message(message);
  const std::string target = relay::request_target(message);
  FUZZ_CHECK(!target.ends_with("\r\n"));
  const std::string channel = relay::open_request_channel_uuid(message);
  const auto close_target = relay::close_request_target(message);
  const auto instance = relay::get_header_value(message, "Channel-Instance-Id");
  (void)relay::get_header_value(message, "Request");
  (void)relay::get_status_code_from_response(message);

  // What the edge forwards must read back as what it was built from.
  if (kind == relay::ControlMessageKind::OpenRequest && !channel.empty() && instance) {
    const std::string forward = relay::build_open_request(channel, *instance);
    if (channel.find_first_of(" \t\r\n/") == std::string::npos &&
        instance->find_first_of("\r\n") == std::string::npos) {
      FUZZ_CHECK(relay::recognise_control_message(forward) ==
                 relay::ControlMessageKind::OpenRequest);
      FUZZ_CHECK(relay::open_request_channel_uuid(forward) == channel);
    }
  }
  if (kind == relay::ControlMessageKind::CloseRequest) {
    (void)relay::build_close_request(close_target.channel_uuid, close_target.instance_id);
    (void)relay::build_not_found_response(close_target.instance_id);
  }
  if (instance) {
    const std::string answer = relay::build_close_response(*instance);
    FUZZ_CHECK(relay::recognise_control_message(answer) ==
               relay::ControlMessageKind::CloseResponse);
    FUZZ_CHECK(relay::get_status_code_from_response(answer) == 200);
  }
  return 0;
}
