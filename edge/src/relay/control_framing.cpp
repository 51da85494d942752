/*
 * Cuts a control byte stream into text packets and holds the buffer in which the bytes wait. A
 * read fills the span from free_space, then commit counts the bytes, enlarges a full buffer and
 * passes it to a framing callback whose result becomes the new queued count. frame_control_packets
 * fits that callback: it takes packets off the front and leaves an unfinished one for the next
 * read.
 */
#include "relay/control_framing.h"

#include <algorithm>
#include <cstring>

#include "common/utf8.h"
#include "debug_logging/debug_logging.h"
#include "relay/input_log.h"

namespace mce::relay {

using log::Category;

std::string describe_utf8_error(std::string_view text) {
  auto offset = utf8_error_offset(text);
  if (!offset) return {};
  // How many bytes from the offset form the broken sequence: the lead byte plus the continuation
  // bytes that were still acceptable before the one that was not.
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = *offset;
  std::size_t want = 0;
  unsigned char c = s[i];
  if (c >= 0xC2 && c <= 0xDF) {
    want = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    want = 3;
  } else if (c >= 0xF0 && c <= 0xF4) {
    want = 4;
  }
  // Continuation bytes, C0, C1 and F5 to FF cannot start a sequence, so each counts as one bad
  // byte.
  if (want == 0) return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
  // Four lead bytes narrow the range of the second byte: E0 and F0 would otherwise admit overlong
  // forms, ED surrogates, and F4 values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c == 0xE0) lo = 0xA0;
  if (c == 0xED) hi = 0x9F;
  if (c == 0xF0) lo = 0x90;
  if (c == 0xF4) hi = 0x8F;
  std::size_t len = 1;
  for (std::size_t k = 1; k < want && i + k < text.size(); ++k) {
    unsigned char b = s[i + k];
    bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) break;
    ++len;
  }
  // Text that stops inside a sequence, such as E2 82 at its very end, is incomplete, while E2 28
  // gives len 1 and is invalid. Framed packets end in CR LF CR LF, so for them only the second
  // wording arises.
  if (i + len >= text.size() && len < want) {
    return fmt::format("incomplete utf-8 byte sequence from index {}", i);
  }
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, i);
}

std::size_t frame_control_packets(std::span<std::uint8_t> buffer, std::size_t queued,
                                  const std::function<void(std::string)>& on_packet,
                                  const std::shared_ptr<InputLog>& input_log) {
  queued = std::min(queued, buffer.size());
  const auto* delimiter = reinterpret_cast<const std::uint8_t*>(kControlDelimiter.data());
  for (;;) {
    if (queued < kControlDelimiter.size()) return queued;
    auto begin = buffer.begin();
    auto found = std::search(begin, begin + static_cast<std::ptrdiff_t>(queued), delimiter,
                             delimiter + kControlDelimiter.size());
    if (found == begin + static_cast<std::ptrdiff_t>(queued)) {
      if (queued >= buffer.size()) {
        MCE_INPUT_LOG_ERROR(
            input_log, Category::PacketHandler,
            "[PACKET HANDLER] [{}] Control packet size exceeds maximum allowed size");
        return 0;
      }
      return queued;
    }
    // With "A", CR LF CR LF, "B" queued is 6 and the match is at 1, so packet_end is 5 and one
    // byte moves to the front for the next pass.
    const std::size_t packet_end =
        static_cast<std::size_t>(found - begin) + kControlDelimiter.size();
    std::string_view bytes(reinterpret_cast<const char*>(buffer.data()), packet_end);
    if (auto error = describe_utf8_error(bytes); !error.empty()) {
      MCE_INPUT_LOG_ERROR(input_log, Category::PacketHandler,
                          "[PACKET HANDLER] [{}] Error converting packet to string: {}", error);
    } else {
      std::string text(bytes);
      MCE_INPUT_LOG_DEBUG(input_log, Category::PacketHandler,
                          "[PACKET HANDLER] [{}] Handling control packet ==\n{}", text);
      on_packet(std::move(text));
    }
    MCE_INPUT_LOG_INFO(input_log, Category::PacketHandler,
                       "[PACKET HANDLER] [{}] queued_size: {}, packet_end: {}", queued, packet_end);
    std::memmove(buffer.data(), buffer.data() + packet_end, queued - packet_end);
    queued -= packet_end;
  }
}

std::span<std::uint8_t> ControlReadBuffer::free_space() {
  // The swap hands the large storage to a temporary that frees it at once. With nothing queued, no
  // bytes are lost.
  if (queued_ == 0 && buffer_.size() > kControlBufferInitialSize) {
    std::vector<std::uint8_t>(kControlBufferInitialSize).swap(buffer_);
  }
  return std::span(buffer_).subspan(queued_);
}

void ControlReadBuffer::commit(
    std::size_t n, const std::function<std::size_t(std::span<std::uint8_t>, std::size_t)>& frame) {
  queued_ = std::min(queued_ + n, buffer_.size());
  // A full buffer below the limit may hold the start of a larger packet: grow before framing, so
  // only a packet over the limit is discarded as one.
  if (queued_ == buffer_.size() && buffer_.size() < kControlBufferSize) {
    // Growing keeps the queued bytes but invalidates spans taken from free_space, so each read
    // needs a fresh one.
    buffer_.resize(std::min(buffer_.size() * 2, kControlBufferSize));
  }
  queued_ = frame(buffer_, queued_);
}

}  // namespace mce::relay
