/*
 * Splits control text into words and lines, reads kinds, targets, headers and status codes from
 * them, and formats outgoing messages. Words are cut at Unicode white space found through
 * decode_at, lines at LF by split_lines. These helpers return views into the caller's message, so
 * the public readers copy any text they hand back. The functions share no state and can be called
 * in any order.
 */
#include "relay/control_messages.h"

#include <fmt/format.h>

#include <vector>

namespace mce::relay {
namespace {

// Decodes the code point at text[i] and its length; bytes that do not form a valid sequence count
// as one non-blank code point of one byte (the texts here were checked when they were framed).
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t i) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  unsigned char c = s[i];
  if (c < 0x80) return {c, 1};
  // A byte from 0x80 to 0xBF cannot start a sequence and gets length 1. Like a sequence cut short
  // by the end of the text, it is then stepped over as a single byte, so the returned length is
  // never 0 and the callers' loops always advance.
  std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (len == 1 || i + len > text.size()) return {0xFFFD, 1};
  // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for lengths 2, 3 and
  // 4. The bytes C2 A0 give 0x02 here, then (0x02 << 6) | 0x20 = 0xA0, the no-break space.
  char32_t cp = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((s[i + k] & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (s[i + k] & 0x3F);
  }
  return {cp, len};
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The words are views into text and must not outlive it. A run of blanks separates just once, so
// no word is ever empty.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = 0;
  bool in_word = false;
  while (i < text.size()) {
    auto [cp, len] = decode_at(text, i);
    if (is_white_space(cp)) {
      if (in_word) words.push_back(text.substr(start, i - start));
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      start = i;
    }
    i += len;
  }
  // The last word may reach the end of the text without a blank to close it.
  if (in_word) words.push_back(text.substr(start));
  return words;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [cp, len] = decode_at(text, begin);
    if (!is_white_space(cp)) break;
    begin += len;
  }
  text.remove_prefix(begin);
  // Walk forward remembering the end of the last non-blank code point.
  std::size_t end = 0, i = 0;
  // Sequences are decoded from their lead byte, so the end is found going forward, not backward.
  // Blanks inside the text are kept, since a later non-blank moves end past them; a text of blanks
  // alone leaves end at 0 and gives an empty view.
  while (i < text.size()) {
    auto [cp, len] = decode_at(text, i);
    i += len;
    if (!is_white_space(cp)) end = i;
  }
  return text.substr(0, end);
}

// Lines end at LF; one CR right before the LF is not part of the line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // A text that ends in LF gives no extra empty line after it, but blank lines in between are
  // kept: "a\r\n\r\n" yields "a" and "".
  while (!text.empty()) {
    auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

}  // namespace

ControlMessageKind recognise_control_message(std::string_view message) {
  // 14 is the length of "POST /channel/"; the other two prefixes are both 16 long.
  if (message.size() < 14) return ControlMessageKind::NotRecognised;
  if (message.starts_with("POST /channel/")) return ControlMessageKind::OpenRequest;
  if (message.size() < 16) return ControlMessageKind::NotRecognised;
  if (message.starts_with("DELETE /channel/")) return ControlMessageKind::CloseRequest;
  // The status line does not tell which request is answered, so the kind comes from the Request
  // header. The comparison is exact, and an absent header compares unequal to both names.
  if (message.starts_with("MossyConduit/1.1")) {
    auto request = get_header_value(message, "Request");
    if (request == "CloseChannel") return ControlMessageKind::CloseResponse;
    if (request == "OpenChannel") return ControlMessageKind::OpenResponse;
    return ControlMessageKind::UnknownResponse;
  }
  return ControlMessageKind::NotRecognised;
}

std::string request_target(std::string_view message) {
  auto words = split_white_space(message);
  if (words.size() < 2) return {};
  std::string_view target = words[1];
  while (target.starts_with("/channel/")) target.remove_prefix(9);
  while (target.ends_with("\r\n")) target.remove_suffix(2);
  return std::string(target);
}

std::string open_request_channel_uuid(std::string_view message) {
  return request_target(message);
}

// "DELETE /channel/abc/7/x" gives channel "abc" and instance "7"; whatever follows a second slash
// is dropped. Without a slash the whole target is the channel and the instance id stays empty.
CloseRequestTarget close_request_target(std::string_view message) {
  std::string target = request_target(message);
  CloseRequestTarget out;
  auto slash = target.find('/');
  out.channel_uuid = target.substr(0, slash);
  if (slash != std::string::npos) {
    std::string_view rest = std::string_view(target).substr(slash + 1);
    out.instance_id = std::string(rest.substr(0, rest.find('/')));
  }
  return out;
}

std::optional<std::string> get_header_value(std::string_view message, std::string_view name) {
  for (std::string_view line : split_lines(message)) {
    // The size check counts the colon and blank, so a line that holds just "Request: " matches and
    // gives empty text, which callers can tell from the nullopt of a missing header. The first
    // match wins.
    if (line.size() >= name.size() + 2 && line.starts_with(name) &&
        line.substr(name.size(), 2) == ": ") {
      return std::string(trim_white_space(line.substr(name.size() + 2)));
    }
  }
  return std::nullopt;
}

std::optional<std::uint16_t> get_status_code_from_response(std::string_view message) {
  auto lines = split_lines(message);
  if (lines.empty()) return std::nullopt;
  auto words = split_white_space(lines.front());
  if (words.size() < 2) return std::nullopt;
  std::string_view word = words[1];
  // One sign is removed at most: "+200" reads as 200, while "+" alone or "++200" gives nullopt.
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so value is at most 65535 before the next step and 65535 * 10 + 9
    // cannot overflow 32 bits. "65535" passes, "65536" does not.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::string build_open_request(std::string_view channel_uuid, std::string_view instance_id) {
  return fmt::format(
      "POST /channel/{} MossyConduit/1.1\r\nAuthorization: Bearer <blank>\r\n"
      "Channel-Instance-Id: {}\r\n\r\n",
      channel_uuid, instance_id);
}

std::string build_close_request(std::string_view channel_uuid, std::string_view instance_id) {
  return fmt::format(
      "DELETE /channel/{}/{} MossyConduit/1.1\r\nAuthorization: Bearer <blank>\r\n\r\n",
      channel_uuid, instance_id);
}

std::string build_open_response(std::string_view instance_id, std::uint64_t send_stream_id,
                                std::uint64_t recv_stream_id) {
  return fmt::format(
      "MossyConduit/1.1 200 OK\r\nRequest: OpenChannel\r\nChannel-Instance-Id: {}\r\n"
      "Send-Stream-Id: {}\r\nRecv-Stream-Id: {}\r\n\r\n",
      instance_id, send_stream_id, recv_stream_id);
}

// Takes the ids as text so that they are written exactly as given, even if they are not numbers. A
// status other than 200 gets the reason "Error".
std::string build_open_response(std::string_view instance_id, std::string_view send_stream_id,
                                std::string_view recv_stream_id, int status) {
  return fmt::format(
      "MossyConduit/1.1 {} {}\r\nRequest: OpenChannel\r\nChannel-Instance-Id: {}\r\n"
      "Send-Stream-Id: {}\r\nRecv-Stream-Id: {}\r\n\r\n",
      status, status == 200 ? "OK" : "Error", instance_id, send_stream_id, recv_stream_id);
}

std::string build_close_response(std::string_view instance_id) {
  return fmt::format(
      "MossyConduit/1.1 200 OK\r\nRequest: CloseChannel\r\nChannel-Instance-Id: {}\r\n\r\n",
      instance_id);
}

// Carries no Request header, so recognise_control_message classes this answer as UnknownResponse,
// not as a close response.
std::string build_not_found_response(std::string_view instance_id) {
  return fmt::format("MossyConduit/1.1 404 Not Found\r\nChannel-Instance-Id: {}\r\n\r\n",
                     instance_id);
}

}  // namespace mce::relay
