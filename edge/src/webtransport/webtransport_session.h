#pragma once
// The WebTransport session of a connection: whether it is set up, the peer's streams that arrived
// before it was (parked), the streams waiting to be accepted, and the waiters on all of that.
// Owned by the HTTP/3 layer, which decides when the session starts and ends; reaches streams
// only through StreamIo.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "common/result.h"
#include "transport/transport.h"
#include "webtransport/close_reason.h"
#include "webtransport/event.h"
#include "webtransport/stream_io.h"

namespace mce::webtransport {

class WebTransportSession {
 public:
  WebTransportSession(StreamIo& io, const asio::any_io_executor& ex);
  WebTransportSession(const WebTransportSession&) = delete;
  WebTransportSession& operator=(const WebTransportSession&) = delete;

  bool pending() const { return state_ == State::Pending; }
  bool established() const { return state_ == State::Established && !ended_; }
  bool ended() const { return ended_; }
  // The CONNECT stream's id (-1 before there is one).
  std::int64_t id() const { return id_; }
  // Client: the CONNECT request goes out on this stream.
  void set_request_stream(std::int64_t id) { id_ = id; }

  void establish(std::int64_t session_id);
  // Setting up failed (refused, or the CONNECT could not be sent).
  void fail(std::string error);
  void end(const std::string& reason);
  void on_connection_closing(const CloseReason& reason);
  // A peer stream whose prefix named session `target`.
  void on_peer_stream(std::int64_t id, std::uint64_t target);
  void wake_all();

  asio::awaitable<Result<void>> wait();
  asio::awaitable<Result<transport::BidiStream>> open_bi();
  asio::awaitable<Result<transport::BidiStream>> accept_bi();

 private:
  enum class State { Pending, Established, Failed };
  void offer(std::int64_t id);
  // Counts a server connection that ends before its session was set up, by the reason's kind.
  void count_failure(CloseKind kind) const;

  StreamIo& io_;
  State state_ = State::Pending;
  std::int64_t id_ = -1;
  std::string error_;
  bool ended_ = false;
  std::deque<std::int64_t> accept_queue_;
  struct Parked {
    std::int64_t id;
    std::uint64_t target;
  };
  std::vector<Parked> parked_;
  Event session_ev_;
  Event accept_ev_;
};

}  // namespace mce::webtransport
