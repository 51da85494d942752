#pragma once
// HTTP/3 over a QUIC connection, as far as a WebTransport session needs it: the control and QPACK
// streams, SETTINGS and GOAWAY, the CONNECT request (client) or its answer (server), and the
// first bytes of every peer stream, which say what the stream is. Owns the session that the
// CONNECT stream carries. Reaches streams only through StreamIo; the QUIC driver calls it through
// StreamEvents.

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "webtransport/h3_codec.h"
#include "webtransport/qpack_codec.h"
#include "webtransport/stream_io.h"
#include "webtransport/webtransport_session.h"

namespace mce::webtransport {

class Http3Layer : public StreamEvents {
 public:
  // `max_request_header_bytes` bounds the HEADERS bytes held over all incomplete request
  // streams. A client sends CONNECT for `authority` and `request_path`.
  Http3Layer(StreamIo& io, const asio::any_io_executor& ex, std::size_t max_request_header_bytes,
             std::string authority = {}, std::string request_path = {});

  WebTransportSession& session() { return session_; }

  AppError on_handshake_completed() override;
  AppError on_stream_data(std::int64_t id, bool fin, std::span<const std::uint8_t> data) override;
  AppError on_stream_reset(std::int64_t id) override;
  void on_stream_closed(std::int64_t id) override;
  void on_stream_erased(std::int64_t id) override;
  void on_connection_closing(const CloseReason& reason) override;
  bool session_pending() const override { return session_.pending(); }
  void wake_all() override { session_.wake_all(); }

 private:
  enum class Kind {
    Unknown,       // peer stream, first varint not seen yet
    PeerControl,   // peer's HTTP/3 control stream
    PeerQpackEnc,  // peer's QPACK encoder stream
    Discard,       // peer stream we read and drop (QPACK decoder stream, stopped streams)
    Request,       // HTTP/3 request stream (the CONNECT stream)
    WtPrefix,      // peer WebTransport bidi stream, session id not read yet
  };
  struct Stream {
    std::int64_t id;
    Kind kind = Kind::Unknown;
    std::vector<std::uint8_t> prefix;     // partial first varints
    std::unique_ptr<FrameReader> frames;  // control and request streams
    std::size_t header_bytes = 0;         // its share of request_header_bytes_
    std::unique_ptr<CapsuleReader> capsules;
    bool headers_done = false;
  };
  // The frame handlers of the peer's control stream and of a request stream.
  struct ControlFrames;
  struct RequestFrames;

  Stream& get_or_create(std::int64_t id);
  Stream* find(std::int64_t id);
  static bool is_bidi(std::int64_t id) { return (id & 0x2) == 0; }
  std::optional<std::uint64_t> take_varint(Stream& s, std::span<const std::uint8_t>& data);
  std::uint64_t on_peer_uni_data(Stream& s, bool fin, std::span<const std::uint8_t> data);
  std::uint64_t on_request_data(Stream& s, bool fin, std::span<const std::uint8_t> data);
  // Brings request_header_bytes_ up to date with what the request stream's frame reader holds.
  void account_request_headers(Stream& s);
  std::uint64_t on_wt_prefix_data(Stream& s, bool fin, std::span<const std::uint8_t> data);
  std::uint64_t handle_request_headers(Stream& s, std::span<const std::uint8_t> block);
  std::uint64_t handle_response_headers(Stream& s, std::span<const std::uint8_t> block);
  void answer_connect(Stream& s, bool draft02);
  void establish_session(std::int64_t session_id);
  Result<void> open_local_uni(std::uint64_t type, const std::vector<std::uint8_t>& first_bytes,
                              std::int64_t* id_out);
  void send_connect_request();

  StreamIo& io_;
  const std::size_t max_request_header_bytes_;
  std::unordered_map<std::int64_t, std::unique_ptr<Stream>> streams_;
  QpackEncoder qpack_enc_;
  QpackDecoder qpack_dec_;
  std::int64_t ctrl_id_ = -1;
  std::int64_t peer_ctrl_id_ = -1;
  std::int64_t peer_qenc_id_ = -1;
  std::int64_t peer_qdec_id_ = -1;
  bool handshake_done_ = false;
  bool peer_settings_ = false;
  bool peer_goaway_ = false;
  std::int64_t pending_connect_ = -1;     // server: CONNECT waiting for the peer's SETTINGS
  std::size_t request_header_bytes_ = 0;  // held by incomplete frames on request streams
  bool pending_connect_draft02_ = false;
  std::string authority_;
  std::string request_path_;
  bool connect_sent_ = false;
  // Why the call under way failed, when there is more to say than the code.
  std::string error_reason_;
  WebTransportSession session_;
};

}  // namespace mce::webtransport
