// HTTP/3: what each peer stream is, the control and QPACK streams, SETTINGS, and the CONNECT
// request and its answer.

#include "webtransport/http3_layer.h"

#include <fmt/format.h>
#include <ngtcp2/ngtcp2.h>

#include "metrics/edge_metrics.h"
#include "webtransport/varint.h"

namespace mce::webtransport {

// io is kept by reference and shared with session_, so it must outlive this object. authority and
// request_path are read only when a client builds its CONNECT.
Http3Layer::Http3Layer(StreamIo& io, const asio::any_io_executor& ex,
                       std::size_t max_request_header_bytes, std::string authority,
                       std::string request_path)
    : io_(io),
      max_request_header_bytes_(max_request_header_bytes),
      authority_(std::move(authority)),
      request_path_(std::move(request_path)),
      session_(io, ex) {}

// The reference stays good while other streams are added; it ends when its own entry is erased, as
// on_wt_prefix_data and on_stream_erased do.
Http3Layer::Stream& Http3Layer::get_or_create(std::int64_t id) {
  auto& slot = streams_[id];
  if (!slot) {
    slot = std::make_unique<Stream>();
    slot->id = id;
  }
  return *slot;
}

Http3Layer::Stream* Http3Layer::find(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

// Moves one byte at a time into s.prefix, so that data is left starting right behind the varint. A
// varint cut short by the end of data stays in s.prefix and the next call goes on from there: in
// QUIC's encoding 0x40 and then 0x41 give 65, even when they arrive in two calls.
std::optional<std::uint64_t> Http3Layer::take_varint(Stream& s,
                                                     std::span<const std::uint8_t>& data) {
  while (!data.empty()) {
    s.prefix.push_back(data[0]);
    data = data.subspan(1);
    auto v = read_varint(s.prefix);
    if (v) {
      s.prefix.clear();
      return v->value;
    }
  }
  return std::nullopt;
}

// Sorts the bytes by stream kind. A returned error concerns the whole connection; trouble limited
// to one stream is settled by resetting that stream and returning no error. credit() is told of
// the bytes consumed here, while WebTransport payload behind the prefix goes to carry_bytes()
// uncredited.
AppError Http3Layer::on_stream_data(std::int64_t id, bool fin, std::span<const std::uint8_t> data) {
  Stream& s = get_or_create(id);
  // Cleared on each call, so that a reason left by an earlier failure is not attached to this one.
  error_reason_.clear();
  std::uint64_t err = 0;
  if (!is_bidi(id)) {
    err = on_peer_uni_data(s, fin, data);
    io_.credit(id, data.size());
  } else {
    if (s.kind == Kind::Unknown) {
      std::size_t before = data.size();
      auto first = take_varint(s, data);
      io_.credit(id, before - data.size());
      // The kind stays Unknown until the whole varint is here, so the next data on the stream
      // comes back to this branch.
      if (!first) return {};
      if (*first == kWtBidiSignal) {
        s.kind = Kind::WtPrefix;
        io_.mark_session_stream(id);
      } else if (io_.is_server()) {
        s.kind = Kind::Request;
        // Give the frame reader the bytes of the first varint back.
        std::vector<std::uint8_t> head;
        append_varint(head, *first);
        // Note: the type varint may have been sent in a longer form than ours; that only
        // matters for frame types, which we re-encode minimally and read the same value.
        s.frames = std::make_unique<FrameReader>(65536);
        // fin is held back here because more data may follow the varint; the call in the switch
        // below passes it on. The bytes in head were credited above and are not counted again.
        err = on_request_data(s, false, head);
        if (err) return AppError{err, "malformed request stream"};
      } else {
        // Servers open no request streams towards clients.
        io_.reset_stream(id, kH3StreamCreationError);
        return {};
      }
    }
    switch (s.kind) {
      case Kind::WtPrefix:
        err = on_wt_prefix_data(s, fin, data);
        break;
      case Kind::Request:
        err = on_request_data(s, fin, data);
        io_.credit(id, data.size());
        break;
      default:
        io_.credit(id, data.size());
        break;
    }
  }
  if (err) {
    return AppError{err, error_reason_.empty() ? "HTTP/3 protocol error" : error_reason_};
  }
  return {};
}

// Frames on the peer's control stream.
struct Http3Layer::ControlFrames : FrameReader::Handler {
  explicit ControlFrames(Http3Layer& h) : h(h) {}
  Http3Layer& h;
  std::uint64_t on_frame_start(std::uint64_t type, std::uint64_t) override {
    if (!h.peer_settings_ && type != kFrameSettings) return kH3MissingSettings;
    if (h.peer_settings_ && type == kFrameSettings) return kH3FrameUnexpected;
    if (type == kFrameData || type == kFrameHeaders || type == kFramePushPromise) {
      return kH3FrameUnexpected;
    }
    return 0;
  }
  std::uint64_t on_frame(std::uint64_t type, std::span<const std::uint8_t> payload) override {
    if (type == kFrameSettings) {
      auto settings = parse_settings(payload);
      if (!settings) return kH3SettingsError;
      h.peer_settings_ = true;
      // A CONNECT that came before SETTINGS was parked by handle_request_headers. Its stream may
      // have been erased since, hence the lookup; the slot is freed either way.
      if (h.io_.is_server() && h.pending_connect_ >= 0) {
        if (auto* s = h.find(h.pending_connect_)) h.answer_connect(*s, h.pending_connect_draft02_);
        h.pending_connect_ = -1;
      }
      // The client's CONNECT needs both the finished handshake and the peer's SETTINGS. Whichever
      // comes last sends it: here, or in on_handshake_completed.
      if (!h.io_.is_server() && h.handshake_done_ && !h.io_.is_closed()) {
        h.send_connect_request();
      }
    } else if (type == kFrameGoaway) {
      h.peer_goaway_ = true;
    }
    return 0;
  }
  std::uint64_t on_data(std::span<const std::uint8_t>) override { return kH3FrameUnexpected; }
};

// The first varint names the stream type, and bytes behind it in the same call fall through to the
// second switch. The control and the two QPACK streams may each exist once and must stay open, so
// a second one or a FIN is a connection error.
std::uint64_t Http3Layer::on_peer_uni_data(Stream& s, bool fin,
                                           std::span<const std::uint8_t> data) {
  if (s.kind == Kind::Unknown) {
    auto type = take_varint(s, data);
    if (!type) return 0;
    switch (*type) {
      case kStreamControl:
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
        peer_qdec_id_ = s.id;
        // The contents are dropped, but the ID is remembered: it tells this stream from refused
        // ones of the same kind when a FIN or reset arrives.
        s.kind = Kind::Discard;
        break;
      case kStreamPush:
        return kH3StreamCreationError;
      default:
        // WebTransport unidirectional streams are not offered to callers; unknown and grease
        // types are refused without harming the connection.
        io_.stop_reading(s.id, kH3StreamCreationError);
        s.kind = Kind::Discard;
        return 0;
    }
  }
  switch (s.kind) {
    case Kind::PeerControl: {
      ControlFrames handler(*this);
      // Data that comes together with a FIN is still processed, so an error in it is reported
      // ahead of the closed stream.
      if (auto err = s.frames->feed(data, handler)) return err;
      if (fin) return kH3ClosedCriticalStream;
      break;
    }
    case Kind::PeerQpackEnc:
      // This feeds the same decoder that later reads the header blocks, so a failure here affects
      // every request and ends the connection.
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
struct Http3Layer::RequestFrames : FrameReader::Handler {
  RequestFrames(Http3Layer& h, Stream& s) : h(h), s(s) {}
  Http3Layer& h;
  Stream& s;
  bool stream_error = false;
  std::uint64_t on_frame_start(std::uint64_t type, std::uint64_t) override {
    switch (type) {
      case kFrameSettings:
      case kFrameGoaway:
      case kFrameMaxPushId:
      case kFrameCancelPush:
        return kH3FrameUnexpected;
      case kFrameData:
        // DATA ahead of HEADERS costs only this stream, although the code equals the one for
        // control frames above, which is fatal to the connection.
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
    // Set even if the headers are then refused, so that a FIN following a refusal is not reported
    // as a missing answer.
    s.headers_done = true;
    auto err = h.io_.is_server() ? h.handle_request_headers(s, payload)
                                 : h.handle_response_headers(s, payload);
    // A bad or unwanted request harms only itself. A QPACK failure is left out because the
    // decoder's state is shared by all streams.
    if (err == kH3MessageError || err == kH3RequestRejected) {
      stream_error = true;
    }
    return err;
  }
  std::uint64_t on_data(std::span<const std::uint8_t> chunk) override {
    // There is no capsule reader until establish_session creates one; payload arriving before that
    // is dropped.
    if (!s.capsules) return 0;
    bool ok = s.capsules->feed(chunk, [&](const CapsuleReader::Capsule& cap) {
      if (cap.type == kCapsuleCloseSession) {
        // Code 7 with message "bye" ends the session with "session closed by peer (code 7: bye)".
        // A capsule value that does not parse ends it too, shown as code 0, but is not noted as a
        // clean close.
        auto close = parse_close_session(cap.value);
        std::string msg(close ? std::string(close->message.begin(), close->message.end()) : "");
        if (close && close->code == 0) h.io_.note_clean_close();
        h.session_.end(fmt::format("session closed by peer (code {}{}{})", close ? close->code : 0,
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

// Replaces the stream's old share of the total by its present one. With a total of 5000 and a
// share of 1200, a reader that now holds nothing brings the total to 3800. Call it after anything
// that feeds or drops s.frames.
void Http3Layer::account_request_headers(Stream& s) {
  const std::size_t now = s.frames ? s.frames->buffered_bytes() : 0;
  request_header_bytes_ = request_header_bytes_ - s.header_bytes + now;
  s.header_bytes = now;
}

std::uint64_t Http3Layer::on_request_data(Stream& s, bool fin, std::span<const std::uint8_t> data) {
  if (s.frames && !data.empty()) {
    RequestFrames handler(*this, s);
    std::uint64_t err = s.frames->feed(data, handler);
    if (err && handler.stream_error) {
      io_.reset_stream(s.id, err);
      // Without a reader, later data on this stream is skipped, and the accounting below sets its
      // share to zero.
      s.frames.reset();
      err = 0;
    }
    account_request_headers(s);
    if (err) return err;
    // The limit covers all request streams together, so many small unfinished HEADERS frames can
    // reach it. Exactly the limit is still allowed.
    if (request_header_bytes_ > max_request_header_bytes_) {
      metrics::edge().end_limit_hits[metrics::EndLimit::RequestHeaderBytes].inc();
      error_reason_ = "too many request header bytes buffered";
      return kH3ExcessiveLoad;
    }
  }
  if (fin) {
    if (s.id == session_.id() && session_.established()) {
      // A FIN without a close capsule ends the session with code 0.
      io_.note_clean_close();
      // headers_done keeps this to a CONNECT that got no answer at all.
      session_.end("session stream finished by peer");
    } else if (!io_.is_server() && s.id == session_.id() && !s.headers_done) {
      session_.fail("server finished the CONNECT stream without an answer");
    }
  }
  return 0;
}

std::uint64_t Http3Layer::on_wt_prefix_data(Stream& s, bool fin,
                                            std::span<const std::uint8_t> data) {
  std::size_t before = data.size();
  auto target = take_varint(s, data);
  io_.credit(s.id, before - data.size());
  if (!target) {
    // A stream that ends inside its session ID can never be assigned to a session.
    if (fin) io_.reset_stream(s.id, kH3MessageError);
    return 0;
  }
  // The rest is the session's: this layer is done with the stream.
  const std::int64_t id = s.id;
  streams_.erase(id);
  // on_peer_stream gets only the IDs, so the remaining bytes and the FIN are handed over
  // separately, before it is called.
  io_.carry_bytes(id, data, fin);
  session_.on_peer_stream(id, *target);
  return 0;
}

// Decodes before judging the request. Unknown header names are ignored, and of a repeated one the
// last value counts. The refusals below reset just this stream.
std::uint64_t Http3Layer::handle_request_headers(Stream& s, std::span<const std::uint8_t> block) {
  auto headers = qpack_dec_.decode(s.id, block);
  if (!headers) return kQpackDecompressionFailed;
  std::string method, protocol, scheme, authority, path;
  bool draft02 = false;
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
  // One connection carries one session: a further CONNECT is refused once the session is no longer
  // pending, or while an earlier request waits for SETTINGS.
  if (!session_.pending() || pending_connect_ >= 0) return kH3RequestRejected;
  if (!peer_settings_) {
    // Its SETTINGS tell us whether the peer speaks WebTransport at all; answer once they are here.
    pending_connect_ = s.id;
    pending_connect_draft02_ = draft02;
    return 0;
  }
  answer_connect(s, draft02);
  return 0;
}

// Runs either straight from the request or later from the control stream, when SETTINGS arrives.
// The 200 is sent before the session is established, so that it precedes whatever the session
// writes on the stream.
void Http3Layer::answer_connect(Stream& s, bool draft02) {
  HeaderList response{{":status", "200"}};
  if (draft02) response.emplace_back("sec-webtransport-http3-draft", "draft02");
  auto block = qpack_enc_.encode(s.id, response);
  if (!block) {
    io_.reset_stream(s.id, kH3InternalError);
    return;
  }
  std::vector<std::uint8_t> frame;
  append_frame_header(frame, kFrameHeaders, block->size());
  frame.insert(frame.end(), block->begin(), block->end());
  io_.send(s.id, frame);
  establish_session(s.id);
}

// A status other than 200 fails the session but returns 0: a refusal is a valid answer, not a
// protocol error.
std::uint64_t Http3Layer::handle_response_headers(Stream& s, std::span<const std::uint8_t> block) {
  auto headers = qpack_dec_.decode(s.id, block);
  if (!headers) return kQpackDecompressionFailed;
  std::string status;
  for (const auto& [name, value] : *headers) {
    if (name == ":status") status = value;
  }
  if (status == "200") {
    establish_session(s.id);
  } else {
    session_.fail(fmt::format("server refused the session (status {})", status));
  }
  return 0;
}

void Http3Layer::establish_session(std::int64_t session_id) {
  // The capsule reader is in place before the session is told, so DATA frames from here on are
  // parsed.
  if (Stream* s = find(session_id)) s->capsules = std::make_unique<CapsuleReader>();
  session_.establish(session_id);
}

// The type and the first bytes go out in one send. id_out may be null and is written only on
// success.
Result<void> Http3Layer::open_local_uni(std::uint64_t type, const std::vector<std::uint8_t>& first,
                                        std::int64_t* id_out) {
  std::int64_t id = -1;
  if (int rv = io_.open_uni(&id); rv != 0) {
    return make_error(fmt::format("cannot open unidirectional stream: {}", ngtcp2_strerror(rv)));
  }
  io_.mark_local_control(id);
  std::vector<std::uint8_t> bytes;
  append_varint(bytes, type);
  bytes.insert(bytes.end(), first.begin(), first.end());
  io_.send(id, bytes);
  if (id_out) *id_out = id;
  return {};
}

AppError Http3Layer::on_handshake_completed() {
  handshake_done_ = true;
  // The control stream is opened first, with SETTINGS as its first frame; a failure stops the
  // opening of the rest.
  if (!open_local_uni(kStreamControl, encode_settings_frame(local_settings()), &ctrl_id_) ||
      !open_local_uni(kStreamQpackEncoder, {}, nullptr) ||
      !open_local_uni(kStreamQpackDecoder, {}, nullptr)) {
    return AppError{kH3InternalError, "cannot open HTTP/3 streams"};
  }
  if (!io_.is_server() && peer_settings_) send_connect_request();
  return {};
}

void Http3Layer::send_connect_request() {
  if (connect_sent_) return;
  // Set before the attempt, so a failed one is not repeated.
  connect_sent_ = true;
  std::int64_t id = -1;
  if (int rv = io_.open_bidi(&id); rv != 0) {
    session_.fail(fmt::format("cannot open the CONNECT stream: {}", ngtcp2_strerror(rv)));
    return;
  }
  Stream& s = get_or_create(id);
  // With the kind set now, the answer's bytes go straight to the frame reader and are not taken
  // for the first varint of a peer stream.
  s.kind = Kind::Request;
  s.frames = std::make_unique<FrameReader>(65536);
  session_.set_request_stream(id);
  HeaderList request{{":method", "CONNECT"},   {":protocol", "webtransport"},
                     {":scheme", "https"},     {":authority", authority_},
                     {":path", request_path_}, {"sec-webtransport-http3-draft02", "1"}};
  auto block = qpack_enc_.encode(id, request);
  if (!block) {
    session_.fail("cannot encode the CONNECT request");
    return;
  }
  std::vector<std::uint8_t> frame;
  append_frame_header(frame, kFrameHeaders, block->size());
  frame.insert(frame.end(), block->begin(), block->end());
  io_.send(id, frame);
}

AppError Http3Layer::on_stream_reset(std::int64_t id) {
  // Unset IDs are -1, which no real stream has.
  if (id == peer_ctrl_id_ || id == peer_qenc_id_ || id == peer_qdec_id_) {
    return AppError{kH3ClosedCriticalStream, "peer reset a critical stream"};
  }
  Stream* s = find(id);
  if (s && s->kind == Kind::Request && id != session_.id() && s->frames) {
    // A request the peer abandoned: its unfinished frame goes, and our side of the stream too so
    // that the stream can close.
    s->frames.reset();
    account_request_headers(*s);
    io_.reset_stream(id, kH3RequestCancelled);
  }
  if (session_.id() == id && session_.established()) {
    session_.end("session stream reset by peer");
  }
  return {};
}

void Http3Layer::on_stream_closed(std::int64_t id) {
  if (session_.id() == id && session_.established()) session_.end("session stream closed");
}

// Gives back the share of a stream that goes with an unfinished frame. Streams handed to the
// session have no entry any more and are passed over.
void Http3Layer::on_stream_erased(std::int64_t id) {
  if (Stream* s = find(id)) {
    request_header_bytes_ -= s->header_bytes;
    streams_.erase(id);
  }
}

void Http3Layer::on_connection_closing(const CloseReason& reason) {
  session_.on_connection_closing(reason);
}

}  // namespace mce::webtransport
