#pragma once
// The transport the relay is written against: WebTransport sessions and their bidirectional
// streams, seen as halves. webtransport/ implements it over QUIC; relay unit tests implement it in
// memory. Nothing here knows about QUIC, HTTP/3 or the control protocol.
//
// Threading: every session, and every stream half of it, belongs to one network event loop (an
// asio::io_context run by one thread), the one its executor() names, and is used only by code
// running on that loop: a task that must act on a session of another loop runs that part there
// (co_spawn onto executor()) and waits for the answer. The exceptions are Session::close,
// RecvStream::stop and SendStream::reset, which may be called from any thread (from another loop
// they are carried to the owner loop and take effect there) and interrupt a task suspended on the
// object. (The relay still makes these calls on the owner loop itself, holding the object until
// they have run: a call carried over could arrive after the owner loop let go of the object, and
// a send half let go of without its reset finishes its stream as if it were whole.) The relay goes
// by the session's own loop: the per-connection task and its control queue run on it, a stream
// towards an end is opened on its loop, each relay direction reads on the loop of the stream it
// reads, and a direction whose destination stream sits on another loop writes there, from a task of
// that loop fed through a ring (relay/chunk_ring.h). Whatever the relay shares between loops it
// releases on the object's own loop (relay/on_loop.h), so the last holder may be on any thread;
// destructors need not be thread-safe. Blocking work never runs on a loop.
//
// Lifetime: sessions are shared (std::shared_ptr); a session stays usable while any holder keeps
// it, and its QUIC connection closes when the peer closes it, the transport times out, or the last
// holder lets go. Stream halves are uniquely owned; the relay shares them by wrapping them itself.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace mce::transport {

// Bytes handed from a receive half to a send half without being copied: a block of
// kChunkCapacity bytes and the range [begin, end) of it that holds data. A transport that keeps
// its queues in blocks of this size passes them on as they are; any other copies.
inline constexpr std::size_t kChunkCapacity = 64 * 1024;
struct Chunk {
  std::unique_ptr<std::uint8_t[]> block;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t size() const { return end - begin; }
  std::span<const std::uint8_t> bytes() const { return {block.get() + begin, end - begin}; }
};

// Receive half of a bidirectional stream.
// Destroying it before the end of the stream was read asks the peer to stop sending.
class RecvStream {
 public:
  virtual ~RecvStream() = default;

  // QUIC stream id (the same for both halves of one stream).
  virtual std::uint64_t id() const = 0;

  // The loop the half lives on: its session's.
  virtual asio::any_io_executor executor() const = 0;

  // Reads up to buf.size() bytes, suspending until at least one byte or the end of the stream is
  // there. Returns 0 at the end of the stream (the peer finished its direction). Flow-control
  // credit for these bytes goes back to the peer only now, when the caller has taken them, so a
  // reader that does not read stalls its sender instead of growing our memory.
  virtual asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) = 0;

  // Like read_some, but hands over up to kChunkCapacity bytes in a block of their own (an empty
  // chunk at the end of the stream). This default copies; a transport may hand over its own
  // buffer instead.
  virtual asio::awaitable<Result<Chunk>> read_chunk() {
    Chunk chunk{std::unique_ptr<std::uint8_t[]>(new std::uint8_t[kChunkCapacity]), 0, 0};
    auto n = co_await read_some(std::span<std::uint8_t>(chunk.block.get(), kChunkCapacity));
    if (!n) co_return n.error();
    chunk.end = *n;
    co_return chunk;
  }

  // Stops reading for good: asks the peer to stop sending (STOP_SENDING carrying the WebTransport
  // application error code `code`), drops what has arrived but was not read, and makes a pending
  // read and every later one fail. Unlike the other operations it may be called while another
  // coroutine is suspended in a read on this half: that is how a reader is interrupted. Has no
  // effect once the end of the stream was read or the stream is gone.
  virtual void stop(std::uint32_t code) = 0;
};

// Send half of a bidirectional stream.
// Destroying it without finish() finishes the stream gracefully after the queued bytes.
class SendStream {
 public:
  virtual ~SendStream() = default;

  virtual std::uint64_t id() const = 0;

  // The loop the half lives on: its session's.
  virtual asio::any_io_executor executor() const = 0;

  // Queues all of data for sending. Suspends while the stream's queued, not yet sent data (or the
  // connection's sent but unacknowledged data) has reached its bound, so a slow peer slows the
  // writer down. data need stay valid only until this returns.
  virtual asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) = 0;

  // Like write_all, taking the chunk's block over where the transport can keep it as it is (the
  // bounds above may then be passed by up to one chunk). This default copies.
  virtual asio::awaitable<Result<void>> write_chunk(Chunk chunk) {
    auto data = chunk.bytes();
    co_return co_await write_all(data);
  }

  // Suspends until every byte written so far has been put on the wire at least once.
  virtual asio::awaitable<Result<void>> flush() = 0;

  // Ends this direction (FIN after the queued bytes). Writing afterwards fails.
  virtual asio::awaitable<Result<void>> finish() = 0;

  // Abandons this direction: RESET_STREAM carrying the WebTransport application error code
  // `code`; bytes queued and not yet acknowledged are no longer sent, and a pending write and every
  // later one fail. Like RecvStream::stop it may be called while another coroutine is suspended in
  // a write on this half. Has no effect once the stream is gone.
  virtual void reset(std::uint32_t code) = 0;
};

struct BidiStream {
  std::unique_ptr<SendStream> send;
  std::unique_ptr<RecvStream> recv;
};

// Who the peer is, taken once from the certificate the handshake verified: the leaf, whose key
// signed the handshake. Certificates the peer sent beside it (verified or not) are never read for
// it, so no peer can borrow another's name by appending that one's certificate. A resumed session
// carries the leaf of the session it resumes.
struct PeerIdentity {
  // The peer presented a certificate (false only for a session without one).
  bool has_certificate = false;
  // The leaf holds a readable subject alternative name extension.
  bool has_subject_alt_name = false;
  // The DNS names of that extension, in their order there.
  std::vector<std::string> dns_names;

  bool operator==(const PeerIdentity&) const = default;
};

// One established WebTransport session with one peer.
class Session {
 public:
  virtual ~Session() = default;

  // Stable for the connection's life and distinct among connections open at the same time.
  virtual std::uint64_t connection_id() const = 0;

  // The loop the session and its streams live on (see Threading above).
  virtual asio::any_io_executor executor() const = 0;

  // "address:port"; IPv6 in brackets, IPv4 peers of a dual-stack socket as IPv4-mapped IPv6.
  virtual std::string remote_address() const = 0;

  // The identity from the peer's verified leaf certificate.
  virtual const PeerIdentity& peer_identity() const = 0;

  // Opens a bidirectional stream towards the peer; completes when the stream can carry data.
  virtual asio::awaitable<Result<BidiStream>> open_bi() = 0;

  // The next bidirectional stream the peer opened in this session. Fails once the connection is
  // closed or lost.
  virtual asio::awaitable<Result<BidiStream>> accept_bi() = 0;

  // Closes the connection now, telling the peer (without an error: the peer sees a normal close
  // with this reason). Every pending and later operation on it fails.
  virtual void close(const std::string& reason) = 0;
};

// A connection the server endpoint has taken in but whose WebTransport session is not set up yet.
class IncomingSession {
 public:
  virtual ~IncomingSession() = default;

  virtual std::string remote_address() const = 0;

  // Completes the handshake and the session request (the HTTP/3 extended CONNECT, answered with
  // 200 whatever its authority, path or headers) and returns the session.
  virtual asio::awaitable<Result<std::shared_ptr<Session>>> accept() = 0;
};

}  // namespace mce::transport
