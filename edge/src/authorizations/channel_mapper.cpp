#include "authorizations/channel_mapper.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>
#include <utility>

namespace mce {
namespace {

// Quoted and escaped the way the authorization's text form has always shown strings, so that the
// operator can see stray quotes or control characters in the identifiers.
void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// One write per line so that lines from other threads writing to standard output never interleave
// with it.
void write_stdout(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string to_text(const ChannelAuthorization& a) {
  std::string out = "ChannelAuthorization { channel_uuid: ";
  append_quoted(out, a.channel_uuid);
  out += ", initiator_end_uuid: ";
  append_quoted(out, a.initiator_end_uuid);
  out += ", responder_end_uuid: ";
  append_quoted(out, a.responder_end_uuid);
  out += fmt::format(", protocol: {}, destination_port: ", static_cast<unsigned>(a.protocol));
  if (a.destination_port) {
    out += fmt::format("Some({})", *a.destination_port);
  } else {
    out += "None";
  }
  out += " }";
  return out;
}

nlohmann::ordered_json to_json(const ChannelAuthorization& a) {
  nlohmann::ordered_json j;
  j["channel_uuid"] = a.channel_uuid;
  j["initiator_end_uuid"] = a.initiator_end_uuid;
  j["responder_end_uuid"] = a.responder_end_uuid;
  j["protocol"] = a.protocol;
  if (a.destination_port) {
    j["destination_port"] = *a.destination_port;
  } else {
    j["destination_port"] = nullptr;
  }
  return j;
}

ChannelMapper::ChannelMapper() : state_(std::make_shared<State>()) {}

void ChannelMapper::update_authorizations(const std::vector<ChannelAuthorization>& authorizations) {
  std::unordered_map<std::string, ChannelAuthorization> fresh;
  for (const auto& a : authorizations) fresh.insert_or_assign(a.channel_uuid, a);
  const bool only_changes = state_->only_changes.load(std::memory_order_relaxed);
  // The printing of the changes reads the new map after it is installed, so it keeps a copy, made
  // here: the lock is held for the swap only, as lookups of open requests wait on it.
  std::unordered_map<std::string, ChannelAuthorization> installed;
  if (only_changes) {
    installed = fresh;
  } else {
    installed = std::move(fresh);
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->map.swap(installed);
  }
  const std::unordered_map<std::string, ChannelAuthorization> before = std::move(installed);

  if (!only_changes) {
    for (const auto& a : authorizations) {
      write_stdout(fmt::format("Updating Channel Authorization: {}\n", to_text(a)));
    }
    return;
  }

  std::size_t added = 0, changed = 0, removed = 0;
  std::unordered_set<std::string_view> reported;
  for (const auto& a : authorizations) {
    const ChannelAuthorization& kept = fresh.at(a.channel_uuid);
    // Of several entries for one channel only the one that was kept counts, and once.
    if (!(kept == a) || !reported.insert(kept.channel_uuid).second) continue;
    auto old = before.find(a.channel_uuid);
    if (old == before.end()) {
      ++added;
      write_stdout(fmt::format("New Channel Authorization: {}\n", to_text(a)));
    } else if (!(old->second == a)) {
      ++changed;
      write_stdout(fmt::format("Changed Channel Authorization: {} (was: {})\n", to_text(a),
                               to_text(old->second)));
    }
  }
  std::vector<const ChannelAuthorization*> gone;
  for (const auto& [uuid, a] : before) {
    if (!fresh.contains(uuid)) gone.push_back(&a);
  }
  std::sort(gone.begin(), gone.end(),
            [](const auto* x, const auto* y) { return x->channel_uuid < y->channel_uuid; });
  for (const auto* a : gone) {
    ++removed;
    write_stdout(fmt::format("Removed Channel Authorization: {}\n", to_text(*a)));
  }
  write_stdout(fmt::format(
      "Channel authorizations: {} loaded, {} new, {} changed, {} removed, {} unchanged\n",
      fresh.size(), added, changed, removed, fresh.size() - added - changed));
}

void ChannelMapper::print_only_changes(bool only_changes) {
  state_->only_changes.store(only_changes, std::memory_order_relaxed);
}

std::optional<ChannelAuthorization> ChannelMapper::get_channel_authorization_by_uuid(
    std::string_view channel_uuid) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->map.find(std::string(channel_uuid));
  if (it == state_->map.end()) return std::nullopt;
  return it->second;
}

std::size_t ChannelMapper::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->map.size();
}

}  // namespace mce
