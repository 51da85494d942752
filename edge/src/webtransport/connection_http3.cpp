// HTTP/3: the control and QPACK streams, SETTINGS, and the CONNECT request and its answer.

#include <fmt/format.h>

#include "metrics/edge_metrics.h"
#include "webtransport/connection.h"
#include "webtransport/peer_identity.h"
#include "webtransport/varint.h"

namespace mce::webtransport {

// Turns the stream bytes that ngtcp2 delivers into HTTP/3 events and uses them to set up one
// WebTransport session over CONNECT. Data enters on_stream_data, which sorts each stream by its
// first varint and feeds control and request streams through a FrameReader whose handlers call
// back into the Connection. Setup waits on two events that come in either order: the client sends
// CONNECT once the handshake is done and the peer's SETTINGS are in, and the server holds its
// answer until it has SETTINGS. Errors that concern the whole connection travel back as HTTP/3
// codes, while stream errors end in a reset.
int Connection::cb_handshake_completed(ngtcp2_conn*, void* user) {
  return static_cast<Connection*>(user)->on_handshake_completed();
}

int Connection::cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id,
                                    std::uint64_t, const std::uint8_t* data, std::size_t len,
                                    void* user, void*) {
  // The user pointer is the Connection handed to ngtcp2 when the connection was created, so it
  // must outlive the ngtcp2_conn.
  auto* c = static_cast<Connection*>(user);
  return c->on_stream_data(id, flags & NGTCP2_STREAM_DATA_FLAG_FIN, {data, len});
}

int Connection::on_stream_data(std::int64_t id, bool fin, std::span<const std::uint8_t> data) {
  Stream& s = get_or_create(id);
  std::uint64_t err = 0;
  if (!is_bidi(id)) {
    err = on_peer_uni_data(s, fin, data);
    // on_peer_uni_data takes the span by value, so data.size() still counts every byte received
    // here, including those of the type varint.
    credit(id, data.size());
  } else {
    if (s.kind == Kind::Unknown) {
      std::size_t before = data.size();
      auto first = take_varint(s, data);
      // take_varint shortens data by what it consumed, so the difference is credited even when the
      // varint is still incomplete. With 10 bytes in and a 2-byte varint, 2 are credited here and
      // the other 8 remain for the switch below.
      credit(id, before - data.size());
      if (!first) return 0;
      if (*first == kWtBidiSignal) {
        s.kind = Kind::WtPrefix;
      } else if (role_ == Role::Server) {
        s.kind = Kind::Request;
        // Give the frame reader the bytes of the first varint back.
        std::vector<std::uint8_t> head;
        append_varint(head, *first);
        // Note: the type varint may have been sent in a longer form than ours; that only
        // matters for frame types, which we re-encode minimally and read the same value.
        s.frames = std::make_unique<FrameReader>(65536);
        // These bytes were already credited above as part of the varint, so they are fed without a
        // second credit. The fin is held back as well and goes with the rest of the data in the
        // switch below.
        err = on_request_data(s, false, head);
        if (err) {
          pending_app_error_ = err;
          pending_app_reason_ = "malformed request stream";
          return NGTCP2_ERR_CALLBACK_FAILURE;
        }
      } else {
        // Servers open no request streams towards clients.
        reset_stream(s, kH3StreamCreationError);
        return 0;
      }
    }
    switch (s.kind) {
      case Kind::WtPrefix: {
        std::size_t before = data.size();
        err = on_wt_prefix_data(s, fin, data);
        (void)before;
        break;
      }
      case Kind::Wt:
        on_wt_data(s, fin, data);
        break;
      case Kind::Request:
        err = on_request_data(s, fin, data);
        credit(id, data.size());
        break;
      default:
        credit(id, data.size());
        break;
    }
  }
  // An ngtcp2 callback can return only a library error, so the HTTP/3 code is parked in
  // pending_app_error_. The failed packet read then brings on_datagram to it, which sends it as
  // the application close code. A more exact reason set deeper down is kept.
  if (err) {
    pending_app_error_ = err;
    if (pending_app_reason_.empty()) pending_app_reason_ = "HTTP/3 protocol error";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

// Frames on the peer's control stream.
struct ControlFrames : FrameReader::Handler {
  explicit ControlFrames(Connection& c) : c(c) {}
  Connection& c;
  std::uint64_t on_frame_start(std::uint64_t type, std::uint64_t) override {
    // SETTINGS must be the first frame and may come once. peer_settings_ is set in on_frame, after
    // the payload has parsed, so the next frame to start already sees it.
    if (!c.peer_settings_ && type != kFrameSettings) return kH3MissingSettings;
    if (c.peer_settings_ && type == kFrameSettings) return kH3FrameUnexpected;
    if (type == kFrameData || type == kFrameHeaders || type == kFramePushPromise) {
      return kH3FrameUnexpected;
    }
    return 0;
  }
  std::uint64_t on_frame(std::uint64_t type, std::span<const std::uint8_t> payload) override {
    if (type == kFrameSettings) {
      auto settings = parse_settings(payload);
      if (!settings) return kH3SettingsError;
      c.peer_settings_ = true;
      // A CONNECT that overtook the SETTINGS was parked by handle_request_headers. Its stream may
      // be gone by now, hence the lookup; the slot is cleared either way, or a later CONNECT would
      // be rejected.
      if (c.role_ == Connection::Role::Server && c.pending_connect_ >= 0) {
        if (auto* s = c.find(c.pending_connect_)) c.answer_connect(*s, c.pending_connect_draft02_);
        c.pending_connect_ = -1;
      }
      // Before the handshake completes the request is left to on_handshake_completed, which checks
      // peer_settings_ itself. Between the two checks, either order of events sends the request.
      if (c.role_ == Connection::Role::Client && c.state_ == Connection::State::Open) {
        c.send_connect_request();
      }
    } else if (type == kFrameGoaway) {
      c.peer_goaway_ = true;
    }
    return 0;
  }
  std::uint64_t on_data(std::span<const std::uint8_t>) override { return kH3FrameUnexpected; }
};

std::uint64_t Connection::on_peer_uni_data(Stream& s, bool fin,
                                           std::span<const std::uint8_t> data) {
  if (s.kind == Kind::Unknown) {
    auto type = take_varint(s, data);
    if (!type) return 0;
    switch (*type) {
      case kStreamControl:
        // A negative id means that no such stream has been seen yet. A second stream of a critical
        // type is a connection error, not a stream error.
        if (peer_ctrl_id_ >= 0) return kH3StreamCreationError;
        peer_ctrl_id_ = s.id;
        s.kind = Kind::PeerControl;
        s.frames = std::make_unique<FrameReader>(16384);
        break;
      case kStreamQpackEncoder:
        if (peer_qenc_id_ >= 0) return kH3StreamCreationError;
        peer_qenc_id_ = s.id;
        s.kind = Kind::PeerQpackEnc;
        break;
      case kStreamQpackDecoder:
        if (peer_qdec_id_ >= 0) return kH3StreamCreationError;
        // The stream's content is discarded, but its id is kept so that the default case below can
        // tell when the peer closes it, which HTTP/3 forbids.
        peer_qdec_id_ = s.id;
        s.kind = Kind::Discard;
        break;
      case kStreamPush:
        return kH3StreamCreationError;
      default:
        // WebTransport unidirectional streams are not offered to callers; unknown and grease
        // types are refused without harming the connection.
        stop_reading(s, kH3StreamCreationError);
        s.kind = Kind::Discard;
        return 0;
    }
  }
  switch (s.kind) {
    case Kind::PeerControl: {
      // The handler lives for this call only. Whatever must last from one packet to the next
      // belongs in the Connection or the Stream, not in the handler.
      ControlFrames handler(*this);
      if (auto err = s.frames->feed(data, handler)) return err;
      // The fin is checked after the feed, so frames that arrive together with it are still
      // handled and an error in them takes precedence.
      if (fin) return kH3ClosedCriticalStream;
      break;
    }
    case Kind::PeerQpackEnc:
      if (!data.empty() && !qpack_dec_.read_encoder_stream(data)) return kQpackEncoderStreamError;
      if (fin) return kH3ClosedCriticalStream;
      break;
    default:
      if (fin && s.id == peer_qdec_id_) return kH3ClosedCriticalStream;
      break;
  }
  return 0;
}

// Frames on a request stream (server: the peer's CONNECT; client: our CONNECT's answer).
struct RequestFrames : FrameReader::Handler {
  RequestFrames(Connection& c, Connection::Stream& s) : c(c), s(s) {}
  Connection& c;
  Connection::Stream& s;
  // Tells on_request_data that the returned code concerns this stream alone: it resets the stream
  // and carries on. Left false, the same code closes the whole connection.
  bool stream_error = false;
  std::uint64_t on_frame_start(std::uint64_t type, std::uint64_t) override {
    switch (type) {
      case kFrameSettings:
      case kFrameGoaway:
      case kFrameMaxPushId:
      case kFrameCancelPush:
        return kH3FrameUnexpected;
      case kFrameData:
        if (!s.headers_done) {
          stream_error = true;
          return kH3FrameUnexpected;
        }
        return 0;
      default:
        return 0;
    }
  }
  std::uint64_t on_frame(std::uint64_t type, std::span<const std::uint8_t> payload) override {
    if (type != kFrameHeaders || s.headers_done) return 0;  // trailers and the rest: ignored
    // Set before the block is handled, so that a later HEADERS frame counts as trailers whatever
    // the outcome.
    s.headers_done = true;
    auto err = c.role_ == Connection::Role::Server ? c.handle_request_headers(s, payload)
                                                   : c.handle_response_headers(s, payload);
    // A malformed or unwanted request costs the peer its stream. A QPACK decoding failure is not
    // in this list because the compression state is shared by all streams, so it must end the
    // connection.
    if (err == kH3MessageError || err == kH3RequestRejected) {
      stream_error = true;
    }
    return err;
  }
  std::uint64_t on_data(std::span<const std::uint8_t> chunk) override {
    if (!s.capsules) return 0;
    bool ok = s.capsules->feed(chunk, [&](const CapsuleReader::Capsule& cap) {
      if (cap.type == kCapsuleCloseSession) {
        auto close = parse_close_session(cap.value);
        std::string msg(close ? std::string(close->message.begin(), close->message.end()) : "");
        if (close && close->code == 0) c.peer_closed_cleanly_ = true;
        // Code 7 with the message "bye" reads "session closed by peer (code 7: bye)"; without a
        // message it reads "(code 7)".
        c.end_session(fmt::format("session closed by peer (code {}{}{})", close ? close->code : 0,
                                  msg.empty() ? "" : ": ", msg));
      }
      // DRAIN_WEBTRANSPORT_SESSION: the peer asks us to wind down; nothing to do until it closes.
    });
    if (!ok) {
      stream_error = true;
      return kH3MessageError;
    }
    return 0;
  }
};

void Connection::account_request_headers(Stream& s) {
  const std::size_t now = s.frames ? s.frames->buffered_bytes() : 0;
  // Keeps a total over the connection's request streams by replacing this stream's old share with
  // its new one. With a total of 1000 and a share that grows from 300 to 500, the total becomes
  // 1200. A stream without a reader counts as 0, which gives its share back.
  request_header_bytes_ = request_header_bytes_ - s.header_bytes + now;
  s.header_bytes = now;
}

std::uint64_t Connection::on_request_data(Stream& s, bool fin, std::span<const std::uint8_t> data) {
  // A stream whose reader was dropped after a stream error skips this block, so its later bytes
  // are not parsed.
  if (s.frames && !data.empty()) {
    RequestFrames handler(*this, s);
    std::uint64_t err = s.frames->feed(data, handler);
    if (err && handler.stream_error) {
      reset_stream(s, err);
      // The reader can go only now that feed has returned, since the handler runs inside it. It
      // must go before the accounting below, which then counts the stream as 0.
      s.frames.reset();
      err = 0;
    }
    account_request_headers(s);
    if (err) return err;
    // The limit covers all request streams together, so many half-sent header blocks cannot add up
    // past it. A total exactly at the limit passes.
    if (request_header_bytes_ > settings_.max_request_header_bytes) {
      metrics::edge().end_limit_hits[metrics::EndLimit::RequestHeaderBytes].inc();
      pending_app_reason_ = "too many request header bytes buffered";
      return kH3ExcessiveLoad;
    }
  }
  if (fin) {
    if (s.id == session_id_ && session_state_ == SessionState::Established) {
      // A FIN without a close capsule ends the session with code 0.
      if (!session_ended_) peer_closed_cleanly_ = true;
      end_session("session stream finished by peer");
    } else if (role_ == Role::Client && s.id == session_id_ && !s.headers_done) {
      session_state_ = SessionState::Failed;
      session_error_ = "server finished the CONNECT stream without an answer";
      session_ev_.notify();
    }
  }
  return 0;
}

std::uint64_t Connection::handle_request_headers(Stream& s, std::span<const std::uint8_t> block) {
  auto headers = qpack_dec_.decode(s.id, block);
  if (!headers) return kQpackDecompressionFailed;
  std::string method, protocol, scheme, authority, path;
  bool draft02 = false;
  // When a name is repeated the last value wins, and unknown names are ignored. For the draft
  // header its presence counts, not its value.
  for (const auto& [name, value] : *headers) {
    if (name == ":method")
      method = value;
    else if (name == ":protocol")
      protocol = value;
    else if (name == ":scheme")
      scheme = value;
    else if (name == ":authority")
      authority = value;
    else if (name == ":path")
      path = value;
    else if (name == "sec-webtransport-http3-draft02")
      draft02 = true;
  }
  if (method != "CONNECT" || (protocol != "webtransport" && protocol != "webtransport-h3")) {
    return kH3RequestRejected;
  }
  if (scheme != "https" || authority.empty() || path.empty()) return kH3MessageError;
  // One connection carries one session: a CONNECT that comes while another is parked, or once the
  // session has left Pending, is rejected on its own stream.
  if (session_state_ != SessionState::Pending || pending_connect_ >= 0) return kH3RequestRejected;
  if (!peer_settings_) {
    // Its SETTINGS tell us whether the peer speaks WebTransport at all; answer once they are here.
    pending_connect_ = s.id;
    pending_connect_draft02_ = draft02;
    return 0;
  }
  answer_connect(s, draft02);
  return 0;
}

void Connection::answer_connect(Stream& s, bool draft02) {
  HeaderList response{{":status", "200"}};
  if (draft02) response.emplace_back("sec-webtransport-http3-draft", "draft02");
  auto block = qpack_enc_.encode(s.id, response);
  if (!block) {
    reset_stream(s, kH3InternalError);
    return;
  }
  std::vector<std::uint8_t> frame;
  append_frame_header(frame, kFrameHeaders, block->size());
  frame.insert(frame.end(), block->begin(), block->end());
  queue_send(s, frame);
  establish_session(s.id);
}

std::uint64_t Connection::handle_response_headers(Stream& s, std::span<const std::uint8_t> block) {
  auto headers = qpack_dec_.decode(s.id, block);
  if (!headers) return kQpackDecompressionFailed;
  std::string status;
  for (const auto& [name, value] : *headers) {
    if (name == ":status") status = value;
  }
  // Any other status, or none at all, fails the session. It returns 0 even so, because a refusal
  // is a valid answer and no protocol error; whoever waits on session_ev_ learns of it.
  if (status == "200") {
    establish_session(s.id);
  } else {
    session_state_ = SessionState::Failed;
    session_error_ = fmt::format("server refused the session (status {})", status);
    session_ev_.notify();
  }
  return 0;
}

Result<void> Connection::open_local_uni(std::uint64_t type, const std::vector<std::uint8_t>& first,
                                        std::int64_t* id_out) {
  std::int64_t id = -1;
  // This fails when the peer's limit on unidirectional streams is used up. The handshake needs
  // three of them, so a peer that allows fewer ends the connection there.
  if (int rv = ngtcp2_conn_open_uni_stream(conn_, &id, nullptr); rv != 0) {
    return make_error(fmt::format("cannot open unidirectional stream: {}", ngtcp2_strerror(rv)));
  }
  Stream& s = get_or_create(id);
  s.kind = Kind::LocalUni;
  std::vector<std::uint8_t> bytes;
  append_varint(bytes, type);
  bytes.insert(bytes.end(), first.begin(), first.end());
  // The type varint has to be the first thing on the stream, as the peer sorts the stream by it;
  // the payload follows in the same send.
  queue_send(s, bytes);
  if (id_out) *id_out = id;
  return {};
}

int Connection::on_handshake_completed() {
  // Must be set before the client's CONNECT can go out, since ControlFrames sends it only in the
  // Open state.
  state_ = State::Open;
  handshake_done_ = true;
  if (ep_) ep_->handshake_completed(this);
  peer_identity_ = session_peer_identity(session_);
  tls_resumed_ = gnutls_session_is_resumed(session_) != 0;
  // SETTINGS go out as the first bytes after the control stream's type, which is the order the
  // peer insists on, just as ControlFrames does here.
  if (!open_local_uni(kStreamControl, encode_settings_frame(local_settings()), &ctrl_id_) ||
      !open_local_uni(kStreamQpackEncoder, {}, nullptr) ||
      !open_local_uni(kStreamQpackDecoder, {}, nullptr)) {
    pending_app_error_ = kH3InternalError;
    pending_app_reason_ = "cannot open HTTP/3 streams";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  if (role_ == Role::Client && peer_settings_) send_connect_request();
  return 0;
}

void Connection::send_connect_request() {
  if (connect_sent_) return;
  // Set before anything can fail, so the request is tried once. A failure is reported through
  // session_state_ and session_error_ rather than retried.
  connect_sent_ = true;
  std::int64_t id = -1;
  if (int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr); rv != 0) {
    session_state_ = SessionState::Failed;
    session_error_ = fmt::format("cannot open the CONNECT stream: {}", ngtcp2_strerror(rv));
    session_ev_.notify();
    return;
  }
  Stream& s = get_or_create(id);
  s.kind = Kind::Request;
  s.frames = std::make_unique<FrameReader>(65536);
  // The client records the id when it sends, not when it is answered, so that on_request_data can
  // recognise a FIN that comes without an answer.
  session_id_ = id;
  HeaderList request{{":method", "CONNECT"},   {":protocol", "webtransport"},
                     {":scheme", "https"},     {":authority", authority_},
                     {":path", request_path_}, {"sec-webtransport-http3-draft02", "1"}};
  auto block = qpack_enc_.encode(id, request);
  if (!block) {
    session_state_ = SessionState::Failed;
    session_error_ = "cannot encode the CONNECT request";
    session_ev_.notify();
    return;
  }
  std::vector<std::uint8_t> frame;
  append_frame_header(frame, kFrameHeaders, block->size());
  frame.insert(frame.end(), block->begin(), block->end());
  queue_send(s, frame);
}
}  // namespace mce::webtransport
