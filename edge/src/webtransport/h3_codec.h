#pragma once
// The small part of HTTP/3 (RFC 9114) and WebTransport over HTTP/3 that our session layer speaks:
// frame and capsule readers that accept bytes in arbitrary pieces, SETTINGS encoding and checking,
// and the WebTransport application error code mapping. Sans I/O: bytes in, callbacks out.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace mce::webtransport {

// HTTP/3 frame types.
inline constexpr std::uint64_t kFrameData = 0x00;
inline constexpr std::uint64_t kFrameHeaders = 0x01;
inline constexpr std::uint64_t kFrameCancelPush = 0x03;
inline constexpr std::uint64_t kFrameSettings = 0x04;
inline constexpr std::uint64_t kFramePushPromise = 0x05;
inline constexpr std::uint64_t kFrameGoaway = 0x07;
inline constexpr std::uint64_t kFrameMaxPushId = 0x0d;

// Unidirectional stream types.
inline constexpr std::uint64_t kStreamControl = 0x00;
inline constexpr std::uint64_t kStreamPush = 0x01;
inline constexpr std::uint64_t kStreamQpackEncoder = 0x02;
inline constexpr std::uint64_t kStreamQpackDecoder = 0x03;
inline constexpr std::uint64_t kStreamWtUni = 0x54;
// First varint of a WebTransport bidirectional stream.
inline constexpr std::uint64_t kWtBidiSignal = 0x41;

// Settings.
inline constexpr std::uint64_t kSettingQpackMaxTableCapacity = 0x01;
inline constexpr std::uint64_t kSettingQpackBlockedStreams = 0x07;
inline constexpr std::uint64_t kSettingEnableConnectProtocol = 0x08;
inline constexpr std::uint64_t kSettingH3Datagram = 0x33;
inline constexpr std::uint64_t kSettingEnableWebtransport = 0x2b603742;  // draft-02
inline constexpr std::uint64_t kSettingWtEnabled = 0x2c7cf000;           // the current drafts

// HTTP/3 error codes.
inline constexpr std::uint64_t kH3NoError = 0x100;
inline constexpr std::uint64_t kH3GeneralProtocolError = 0x101;
inline constexpr std::uint64_t kH3InternalError = 0x102;
inline constexpr std::uint64_t kH3StreamCreationError = 0x103;
inline constexpr std::uint64_t kH3ClosedCriticalStream = 0x104;
inline constexpr std::uint64_t kH3FrameUnexpected = 0x105;
inline constexpr std::uint64_t kH3FrameError = 0x106;
inline constexpr std::uint64_t kH3ExcessiveLoad = 0x107;
inline constexpr std::uint64_t kH3SettingsError = 0x109;
inline constexpr std::uint64_t kH3MissingSettings = 0x10a;
inline constexpr std::uint64_t kH3RequestRejected = 0x10b;
inline constexpr std::uint64_t kH3RequestCancelled = 0x10c;
inline constexpr std::uint64_t kH3MessageError = 0x10e;
inline constexpr std::uint64_t kQpackDecompressionFailed = 0x200;
inline constexpr std::uint64_t kQpackEncoderStreamError = 0x201;

// WebTransport.
inline constexpr std::uint64_t kCapsuleCloseSession = 0x2843;
inline constexpr std::uint64_t kCapsuleDrainSession = 0x78ae;
inline constexpr std::uint64_t kWtBufferedStreamRejected = 0x3994bd84;
inline constexpr std::uint64_t kWtSessionGone = 0x170d7b68;
inline constexpr std::uint64_t kWtAppErrorFirst = 0x52e4a40fa8db;
inline constexpr std::uint64_t kWtAppErrorLast = 0x52e5ac983162;

// Maps a 32-bit WebTransport application error code into the HTTP/3 code space and back. The
// reverse mapping fails on codes outside the range and on grease points inside it.
std::uint64_t wt_error_to_wire(std::uint32_t n);
std::optional<std::uint32_t> wt_error_from_wire(std::uint64_t wire);

using Settings = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The SETTINGS this endpoint sends, in either role: extended CONNECT, HTTP/3 datagrams, and
// WebTransport announced under both generations of its setting, draft-02's for clients of that
// draft and SETTINGS_WT_ENABLED for clients of the current drafts, which refuse a server without
// it before they send CONNECT; clients of either generation ignore the other's id. The current
// drafts' WebTransport flow-control settings stay unsent: this endpoint bounds what a peer sends
// with QUIC flow control alone, as in draft-02. QPACK keeps its default dynamic table capacity 0.
Settings local_settings();

// A complete SETTINGS frame (type, length, pairs).
std::vector<std::uint8_t> encode_settings_frame(const Settings& settings);

// Parses a SETTINGS payload. Returns nullopt (H3_SETTINGS_ERROR) on a truncated pair, an id
// reserved for HTTP/2 (0x0, 0x2-0x5) or a duplicate id.
std::optional<Settings> parse_settings(std::span<const std::uint8_t> payload);

// Appends a frame header (type and payload length).
void append_frame_header(std::vector<std::uint8_t>& out, std::uint64_t type, std::uint64_t length);

// Cuts a stream of HTTP/3 frames arriving in pieces. Frames of the types listed in
// `buffered_types` are collected whole (up to max_payload bytes; larger is an error) and handed to
// on_frame; DATA payload is handed on in pieces as it arrives; other frames are skipped without
// being stored.
class FrameReader {
 public:
  explicit FrameReader(std::size_t max_payload = 65536) : max_payload_(max_payload) {}

  struct Handler {
    virtual ~Handler() = default;
    // A whole frame of a buffered type. Returns 0 or an HTTP/3 error code that stops reading.
    virtual std::uint64_t on_frame(std::uint64_t type, std::span<const std::uint8_t> payload) = 0;
    // A piece of DATA frame payload. Returns 0 or an error code.
    virtual std::uint64_t on_data(std::span<const std::uint8_t> chunk) = 0;
    // Called at the start of every frame, before its payload; returns 0 or an error code.
    virtual std::uint64_t on_frame_start(std::uint64_t /*type*/, std::uint64_t /*length*/) {
      return 0;
    }
  };

  // Feeds bytes; returns 0 or the first error code (after which the reader must not be fed).
  std::uint64_t feed(std::span<const std::uint8_t> data, Handler& handler);

  // True when no frame is partly read (a FIN here ends the stream cleanly).
  bool at_frame_boundary() const { return state_ == State::Header && header_len_ == 0; }

  // Memory held for a buffered frame that is not complete yet (none once it is handed on).
  std::size_t buffered_bytes() const { return payload_.capacity(); }

 private:
  static bool is_buffered(std::uint64_t type);
  enum class State { Header, Payload, Skip, Data };
  State state_ = State::Header;
  std::uint8_t header_[16];
  std::size_t header_len_ = 0;
  std::uint64_t type_ = 0;
  std::uint64_t remaining_ = 0;
  std::vector<std::uint8_t> payload_;
  std::size_t max_payload_;
};

// Cuts a capsule stream (the payload of DATA frames on a CONNECT stream). Close capsules are
// collected whole; a drain capsule is handed on at its header with an empty value (any value it
// carries is skipped); others are skipped.
class CapsuleReader {
 public:
  struct Capsule {
    std::uint64_t type;
    std::span<const std::uint8_t> value;
  };
  // Feeds bytes; on_capsule(Capsule) is called for each complete known capsule. Returns false on a
  // malformed capsule (a close capsule shorter than 4 bytes or longer than 4 + 1024 bytes).
  template <typename F>
  bool feed(std::span<const std::uint8_t> data, F&& on_capsule);

 private:
  bool feed_impl(std::span<const std::uint8_t> data, void (*cb)(void*, const Capsule&), void* ctx);
  enum class State { Header, Value, Skip };
  State state_ = State::Header;
  std::uint8_t header_[16];
  std::size_t header_len_ = 0;
  std::uint64_t type_ = 0;
  std::uint64_t remaining_ = 0;
  std::vector<std::uint8_t> value_;
};

template <typename F>
bool CapsuleReader::feed(std::span<const std::uint8_t> data, F&& on_capsule) {
  return feed_impl(
      data,
      [](void* ctx, const Capsule& c) { (*static_cast<std::remove_reference_t<F>*>(ctx))(c); },
      &on_capsule);
}

// CLOSE_WEBTRANSPORT_SESSION value: code and message.
struct CloseSession {
  std::uint32_t code = 0;
  std::vector<std::uint8_t> message;
};
std::optional<CloseSession> parse_close_session(std::span<const std::uint8_t> value);

}  // namespace mce::webtransport
