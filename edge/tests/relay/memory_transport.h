#pragma once
// An in-memory implementation of the transport interface for relay tests: a link joins two
// sessions (the edge's and an end's); streams are bounded byte pipes, so a reader that does not
// read stalls its writer, as QUIC flow control does. A link lives on one loop. A link made for a
// test whose loops run on threads of their own (`threaded`) takes Session::close,
// RecvStream::stop and SendStream::reset from any thread, as the QUIC transport does: they run on
// the link's loop.

#include <algorithm>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "relay/on_loop.h"
#include "transport/transport.h"

namespace mce::test {

// Wakes every coroutine waiting on it; waiters re-check their condition after waking.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex)
      : timer_(ex, std::chrono::steady_clock::time_point::max()) {}
  asio::awaitable<void> wait() {
    asio::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

struct Pipe {
  Pipe(const asio::any_io_executor& ex, std::size_t cap, bool threaded_link = false)
      : executor(ex), capacity(cap), threaded(threaded_link), readable(ex), writable(ex) {}
  asio::any_io_executor executor;
  std::deque<std::uint8_t> data;
  std::size_t capacity;
  bool threaded;
  bool fin = false;          // the writer finished (or let go of) its half
  bool reader_gone = false;  // the reader let go before the end: writes fail
  bool broken = false;       // the connection is gone
  // The codes of STOP_SENDING (the reader stopped) and RESET_STREAM (the writer reset).
  std::optional<std::uint32_t> stop_code, reset_code;
  std::size_t max_queued = 0;
  Signal readable, writable;

  void wake() {
    readable.notify();
    writable.notify();
  }

  // Whether a call from this thread must be carried to the link's loop.
  bool foreign() const { return threaded && !relay::running_on(executor); }
};

class MemoryRecv : public transport::RecvStream {
 public:
  MemoryRecv(std::shared_ptr<Pipe> pipe, std::uint64_t id) : pipe_(std::move(pipe)), id_(id) {}
  ~MemoryRecv() override {
    *alive_ = false;
    pipe_->reader_gone = true;
    pipe_->wake();
  }
  std::uint64_t id() const override { return id_; }
  asio::any_io_executor executor() const override { return pipe_->executor; }
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    auto pipe = pipe_;
    for (;;) {
      if (stopped_) co_return make_error("stream stopped");
      if (pipe->broken) co_return make_error("connection lost");
      if (pipe->reset_code) {
        co_return make_error("stream reset by peer (code " + std::to_string(*pipe->reset_code) +
                             ")");
      }
      if (!pipe->data.empty()) {
        std::size_t n = std::min(buf.size(), pipe->data.size());
        std::copy_n(pipe->data.begin(), n, buf.begin());
        pipe->data.erase(pipe->data.begin(), pipe->data.begin() + static_cast<std::ptrdiff_t>(n));
        pipe->writable.notify();
        co_return n;
      }
      if (pipe->fin) co_return std::size_t{0};
      co_await pipe->readable.wait();
    }
  }
  void stop(std::uint32_t code) override {
    if (pipe_->foreign()) {
      // The half may be gone by the time the loop runs this: the pipe is what the stop acts on.
      asio::post(pipe_->executor, [this, alive = alive_, code] {
        if (*alive) stop(code);
      });
      return;
    }
    if (stopped_) return;
    stopped_ = true;
    if (!pipe_->fin && !pipe_->reset_code) pipe_->stop_code = code;
    pipe_->reader_gone = true;
    pipe_->data.clear();
    pipe_->wake();
  }

 private:
  std::shared_ptr<Pipe> pipe_;
  std::uint64_t id_;
  bool stopped_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class MemorySend : public transport::SendStream {
 public:
  MemorySend(std::shared_ptr<Pipe> pipe, std::uint64_t id) : pipe_(std::move(pipe)), id_(id) {}
  ~MemorySend() override {
    *alive_ = false;
    pipe_->fin = true;
    pipe_->wake();
  }
  std::uint64_t id() const override { return id_; }
  asio::any_io_executor executor() const override { return pipe_->executor; }
  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) override {
    auto pipe = pipe_;
    if (finished_) co_return make_error("stream finished");
    while (!data.empty()) {
      if (auto error = write_error()) co_return *error;
      std::size_t space = pipe->capacity - std::min(pipe->capacity, pipe->data.size());
      if (space == 0) {
        co_await pipe->writable.wait();
        continue;
      }
      std::size_t n = std::min(space, data.size());
      pipe->data.insert(pipe->data.end(), data.begin(),
                        data.begin() + static_cast<std::ptrdiff_t>(n));
      pipe->max_queued = std::max(pipe->max_queued, pipe->data.size());
      data = data.subspan(n);
      pipe->readable.notify();
    }
    co_return Result<void>{};
  }
  // As the QUIC transport does: once there is room at all the whole chunk goes in (passing the
  // bound by less than a chunk), so a chunk is taken whole or not at all.
  asio::awaitable<Result<void>> write_chunk(transport::Chunk chunk) override {
    auto pipe = pipe_;
    if (finished_) co_return make_error("stream finished");
    for (;;) {
      if (auto error = write_error()) co_return *error;
      if (pipe->data.size() < pipe->capacity) break;
      co_await pipe->writable.wait();
    }
    auto data = chunk.bytes();
    pipe->data.insert(pipe->data.end(), data.begin(), data.end());
    pipe->max_queued = std::max(pipe->max_queued, pipe->data.size());
    pipe->readable.notify();
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> flush() override { co_return Result<void>{}; }
  asio::awaitable<Result<void>> finish() override {
    if (reset_) co_return make_error("stream reset");
    finished_ = true;
    pipe_->fin = true;
    pipe_->readable.notify();
    co_return Result<void>{};
  }
  std::optional<Error> write_error() const {
    if (reset_) return make_error("stream reset");
    if (pipe_->broken) return make_error("connection lost");
    if (pipe_->stop_code) {
      return make_error("stream stopped by peer (code " + std::to_string(*pipe_->stop_code) + ")");
    }
    if (pipe_->reader_gone) return make_error("stream stopped by peer");
    return std::nullopt;
  }
  void reset(std::uint32_t code) override {
    if (pipe_->foreign()) {
      asio::post(pipe_->executor, [this, alive = alive_, code] {
        if (*alive) reset(code);
      });
      return;
    }
    if (reset_) return;
    reset_ = true;
    // A reset after the whole stream was read changes nothing for the reader.
    if (!(pipe_->fin && pipe_->data.empty())) {
      pipe_->reset_code = code;
      pipe_->data.clear();
    }
    pipe_->wake();
  }

 private:
  std::shared_ptr<Pipe> pipe_;
  std::uint64_t id_;
  bool finished_ = false;
  bool reset_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class MemorySession;

// Two sessions joined back to back.
struct MemoryLink {
  asio::any_io_executor ex;
  std::size_t pipe_capacity = 256 * 1024;
  bool threaded = false;
  bool closed = false;
  std::vector<std::weak_ptr<Pipe>> pipes;
  std::weak_ptr<MemorySession> sides[2];

  void close();
};

class MemorySession : public transport::Session {
 public:
  MemorySession(std::shared_ptr<MemoryLink> link, int side, std::uint64_t connection_id)
      : link_(std::move(link)), side_(side), connection_id_(connection_id), incoming_(link_->ex) {}

  std::uint64_t connection_id() const override { return connection_id_; }
  asio::any_io_executor executor() const override { return link_->ex; }
  std::string remote_address() const override { return remote_address_; }
  const transport::PeerIdentity& peer_identity() const override { return identity_; }

  asio::awaitable<Result<transport::BidiStream>> open_bi() override {
    auto link = link_;
    if (link->closed) co_return make_error("connection closed");
    auto peer = link->sides[1 - side_].lock();
    if (!peer) co_return make_error("connection closed");
    // Client-initiated bidirectional ids are 0, 4, 8, ...; server-initiated ones 1, 5, 9, ...
    std::uint64_t id = next_stream_++ * 4 + (side_ == 0 ? 1 : 0);
    auto out = std::make_shared<Pipe>(link->ex, link->pipe_capacity, link->threaded);
    auto in = std::make_shared<Pipe>(link->ex, link->pipe_capacity, link->threaded);
    link->pipes.push_back(out);
    link->pipes.push_back(in);
    peer->incoming_streams_.push_back(transport::BidiStream{std::make_unique<MemorySend>(in, id),
                                                            std::make_unique<MemoryRecv>(out, id)});
    peer->incoming_.notify();
    co_return transport::BidiStream{std::make_unique<MemorySend>(out, id),
                                    std::make_unique<MemoryRecv>(in, id)};
  }

  asio::awaitable<Result<transport::BidiStream>> accept_bi() override {
    auto link = link_;
    for (;;) {
      if (!incoming_streams_.empty()) {
        transport::BidiStream s = std::move(incoming_streams_.front());
        incoming_streams_.pop_front();
        co_return s;
      }
      if (link->closed) co_return make_error("connection closed");
      co_await incoming_.wait();
    }
  }

  void set_remote_address(std::string a) { remote_address_ = std::move(a); }
  void set_peer_identity(transport::PeerIdentity identity) { identity_ = std::move(identity); }
  void close() { link_->close(); }
  void close(const std::string&) override {
    if (link_->threaded && !relay::running_on(link_->ex)) {
      asio::post(link_->ex, [link = link_] { link->close(); });
      return;
    }
    link_->close();
  }
  void wake() { incoming_.notify(); }

 private:
  std::shared_ptr<MemoryLink> link_;
  int side_;
  std::uint64_t connection_id_;
  std::uint64_t next_stream_ = 0;
  std::string remote_address_ = "[::ffff:127.0.0.1]:50000";
  transport::PeerIdentity identity_;
  std::deque<transport::BidiStream> incoming_streams_;
  Signal incoming_;
};

inline void MemoryLink::close() {
  if (closed) return;
  closed = true;
  for (auto& w : pipes) {
    if (auto p = w.lock()) {
      p->broken = true;
      p->wake();
    }
  }
  for (auto& s : sides) {
    if (auto side = s.lock()) side->wake();
  }
}

struct MemoryConnection {
  std::shared_ptr<MemorySession> edge;  // side 0: the edge (server)
  std::shared_ptr<MemorySession> end;   // side 1: the end (client)
};

inline MemoryConnection make_memory_connection(const asio::any_io_executor& ex,
                                               std::uint64_t connection_id,
                                               std::size_t pipe_capacity = 256 * 1024,
                                               bool threaded = false) {
  auto link = std::make_shared<MemoryLink>();
  link->ex = ex;
  link->pipe_capacity = pipe_capacity;
  link->threaded = threaded;
  MemoryConnection c{std::make_shared<MemorySession>(link, 0, connection_id),
                     std::make_shared<MemorySession>(link, 1, connection_id)};
  link->sides[0] = c.edge;
  link->sides[1] = c.end;
  return c;
}

class MemoryIncoming : public transport::IncomingSession {
 public:
  explicit MemoryIncoming(std::shared_ptr<MemorySession> session, std::string error = {})
      : session_(std::move(session)), error_(std::move(error)) {}
  std::string remote_address() const override { return session_->remote_address(); }
  asio::awaitable<Result<std::shared_ptr<transport::Session>>> accept() override {
    if (!error_.empty()) co_return make_error(error_);
    co_return std::shared_ptr<transport::Session>(session_);
  }

 private:
  std::shared_ptr<MemorySession> session_;
  std::string error_;
};

}  // namespace mce::test
