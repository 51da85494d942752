#pragma once
// Cutting an end's control byte stream into packets. Each packet ends with an empty line
// (CR LF CR LF); framing works in place on the connection's read buffer and copies out only
// the text of each complete packet.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mce::relay {

class InputLog;

// The largest control packet; a connection's read buffer starts at the smaller size and grows.
// The largest control packet; a connection's read buffer starts at the smaller size.
inline constexpr std::size_t kControlBufferSize = 65536;
inline constexpr std::size_t kControlBufferInitialSize = 2048;
inline constexpr std::string_view kControlDelimiter = "\r\n\r\n";

// Takes every complete packet from the first `queued` bytes of `buffer`, in stream order, and
// hands the text of each one that is valid UTF-8 (delimiter included) to `on_packet`. Packets that
// are not valid UTF-8 are logged and dropped. Moves the bytes of the incomplete packet that
// remains to the start of the buffer and returns their number. When the whole buffer is full
// without a delimiter, its content can never become a packet: it is logged and discarded (0).
// The lines it writes draw from `input_log`, the connection's budget (null: none).
std::size_t frame_control_packets(std::span<std::uint8_t> buffer, std::size_t queued,
                                  const std::function<void(std::string)>& on_packet,
                                  const std::shared_ptr<InputLog>& input_log = nullptr);

// The control stream's read buffer. Most ends sit idle with nothing on their control stream, so it
// starts small, doubles while a packet does not fit (up to kControlBufferSize, the packet limit),
// and goes back to the small size once drained.
class ControlReadBuffer {
 public:
  // Where the next read goes (never empty).
  std::span<std::uint8_t> free_space();
  // Counts `n` bytes read into free_space() and frames what is queued with `frame` (called as
  // frame(buffer, queued), returning what stays queued, as frame_control_packets does).
  void commit(std::size_t n,
              const std::function<std::size_t(std::span<std::uint8_t>, std::size_t)>& frame);
  std::span<const std::uint8_t> queued_bytes() const { return std::span(buffer_).first(queued_); }
  std::size_t capacity() const { return buffer_.size(); }

 private:
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(kControlBufferInitialSize);
  std::size_t queued_ = 0;
};

// What is wrong with a text that is not valid UTF-8 ("invalid utf-8 sequence of 1 bytes from
// index 5"), or empty text when it is valid.
std::string describe_utf8_error(std::string_view text);

}  // namespace mce::relay
