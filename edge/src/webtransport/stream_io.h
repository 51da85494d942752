#pragma once
// The seam between the QUIC driver (Connection) and what runs over its streams (the HTTP/3 layer
// and the WebTransport session above it). The driver owns every stream's byte queues, flow
// control and life; the layers above see streams only by id, through StreamIo, and learn of
// what arrives through StreamEvents.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/result.h"
#include "transport/transport.h"
#include "webtransport/close_reason.h"

namespace mce::webtransport {

// An HTTP/3 error that ends the connection: the code goes on the wire, the reason into the log.
struct AppError {
  std::uint64_t code = 0;
  std::string reason;
  explicit operator bool() const { return code != 0; }
};

// What the layers above ask of the QUIC driver.
class StreamIo {
 public:
  virtual ~StreamIo() = default;
  virtual bool is_server() const = 0;
  virtual const std::string& remote_address() const = 0;
  // The connection is closing or gone: nothing more will be sent.
  virtual bool is_closed() const = 0;

  // Opens a stream of ours; the result is ngtcp2's (NGTCP2_ERR_STREAM_ID_BLOCKED: no credit).
  virtual int open_uni(std::int64_t* id) = 0;
  virtual int open_bidi(std::int64_t* id) = 0;
  // Waits until the peer allows more bidirectional streams, or the connection closes.
  virtual asio::awaitable<void> wait_bidi_credit() = 0;
  // One of our own HTTP/3 control or QPACK streams: it does not keep a closing connection open.
  virtual void mark_local_control(std::int64_t id) = 0;
  // A stream that belongs to the WebTransport session (its prefix may still be unread).
  virtual void mark_session_stream(std::int64_t id) = 0;
  // From here on the stream's bytes are the session's: queued for its reader, starting with
  // `first` (and its FIN), instead of being passed up.
  virtual void carry_bytes(std::int64_t id, std::span<const std::uint8_t> first, bool fin) = 0;

  virtual void send(std::int64_t id, std::span<const std::uint8_t> data) = 0;
  // Gives the peer credit for `n` bytes taken off the stream.
  virtual void credit(std::int64_t id, std::size_t n) = 0;
  // Resets our direction and stops the peer's.
  virtual void reset_stream(std::int64_t id, std::uint64_t code) = 0;
  virtual void stop_reading(std::int64_t id, std::uint64_t code) = 0;
  // Resets every session stream still open and wakes their readers and writers.
  virtual void reset_session_streams(std::uint64_t code) = 0;
  // Keeps a stream that waits to be accepted (true), or lets it go (false).
  virtual void hold_for_accept(std::int64_t id, bool held) = 0;
  // The handles for a session stream, which take it over from the accept hold; nothing when the
  // stream is gone.
  virtual std::optional<transport::BidiStream> hand_out(std::int64_t id) = 0;
  virtual void schedule_write() = 0;

  // The session is set up: the set-up deadline no longer applies.
  virtual void session_established() = 0;
  // The session ended: the connection closes with `reason` (soon, not from inside this call).
  virtual void session_ended(const std::string& reason) = 0;
  // The peer ended the session or the connection without an error code.
  virtual void note_clean_close() = 0;
  // "<what>: <close reason>", marked as a clean close when the peer closed without an error.
  virtual Error closed_error(const char* what) const = 0;
  virtual const std::string& close_reason() const = 0;
};

// What the QUIC driver tells the layer above.
class StreamEvents {
 public:
  virtual ~StreamEvents() = default;
  virtual AppError on_handshake_completed() = 0;
  // Data on a stream that does not carry session bytes (yet).
  virtual AppError on_stream_data(std::int64_t id, bool fin,
                                  std::span<const std::uint8_t> data) = 0;
  // The peer reset its direction of the stream.
  virtual AppError on_stream_reset(std::int64_t id) = 0;
  virtual void on_stream_closed(std::int64_t id) = 0;
  // The driver forgets the stream.
  virtual void on_stream_erased(std::int64_t id) = 0;
  // The connection is closing: a session still being set up fails with this reason.
  virtual void on_connection_closing(const CloseReason& reason) = 0;
  virtual bool session_pending() const = 0;
  // Wakes every waiter (the connection closed).
  virtual void wake_all() = 0;
};

}  // namespace mce::webtransport
