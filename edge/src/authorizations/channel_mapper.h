#pragma once
// The channel authorizations the Authorization Manager last published, keyed by channel UUID.
//
// The periodic refresh replaces the whole content from a pool thread while open requests look
// channels up on the network loop, so the map sits behind a plain (blocking) mutex that is held for
// exactly one update or one lookup and never across anything that can wait.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace mce {

struct ChannelAuthorization {
  std::string channel_uuid;
  std::string initiator_end_uuid;
  std::string responder_end_uuid;
  std::uint8_t protocol = 0;  // IP protocol number: 1 ICMP, 6 TCP, 17 UDP, others kept as they are
  std::optional<std::uint16_t> destination_port;

  bool operator==(const ChannelAuthorization&) const = default;
};

// The text form printed when the map is updated, e.g.
// ChannelAuthorization { channel_uuid: "c", initiator_end_uuid: "i", responder_end_uuid: "r",
// protocol: 6, destination_port: Some(443) }
std::string to_text(const ChannelAuthorization& authorization);

// The JSON form kept in the API cache: members in field order, a missing port as null.
nlohmann::ordered_json to_json(const ChannelAuthorization& authorization);

// Copies share one map, so every task can hold its own handle.
class ChannelMapper {
 public:
  ChannelMapper();

  // Replaces the whole content with the list (a later entry for the same channel UUID wins) and
  // prints one "Updating Channel Authorization: ..." line per entry to standard output. A lookup
  // running at the same time sees either the complete old or the complete new content.
  //
  // With print_only_changes set, the lines name only what differs from the content before:
  //   New Channel Authorization: <text>
  //   Changed Channel Authorization: <text> (was: <old text>)
  //   Removed Channel Authorization: <old text>
  // (new and changed in list order, removed by channel UUID), then one summary line
  //   Channel authorizations: <n> loaded, <a> new, <c> changed, <r> removed, <u> unchanged
  // so that a large list that barely changes costs a few lines per refresh, not one per entry.
  void update_authorizations(const std::vector<ChannelAuthorization>& authorizations);

  // Chooses the printing of update_authorizations for every later call.
  void print_only_changes(bool only_changes);

  // A copy of the authorization stored under exactly this channel UUID (case-sensitive).
  std::optional<ChannelAuthorization> get_channel_authorization_by_uuid(
      std::string_view channel_uuid) const;

  std::size_t size() const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::unordered_map<std::string, ChannelAuthorization> map;
    std::atomic<bool> only_changes{false};
  };
  std::shared_ptr<State> state_;
};

}  // namespace mce
