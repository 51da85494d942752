// The transport objects handed to callers: the session and the two halves of a stream.
//
// A connection belongs to its network loop. Closing a session, stopping a receive half and
// resetting a send half may come from another loop (a channel's other end lives there): they run
// on the connection's loop, posted there when called from elsewhere. Everything else is called
// on the connection's loop.

#include "webtransport/transport_handles.h"

#include <asio/post.hpp>

#include "webtransport/connection.h"

namespace mce::webtransport {
namespace {

// Runs `f(connection)` on the connection's loop: at once when called there, else posted, the
// connection kept alive until it has run.
template <typename F>
void on_own_loop(const std::shared_ptr<Connection>& c, F f) {
  if (c->io().get_executor().running_in_this_thread()) {
    f(*c);
    return;
  }
  asio::post(c->io(), [c, f = std::move(f)]() mutable { f(*c); });
}

class RecvStreamImpl : public transport::RecvStream {
 public:
  RecvStreamImpl(std::shared_ptr<Connection> c, std::int64_t id) : c_(std::move(c)), id_(id) {}
  ~RecvStreamImpl() override {
    c_->release_recv(id_);
    c_->release_holder();
  }
  std::uint64_t id() const override { return static_cast<std::uint64_t>(id_); }
  asio::any_io_executor executor() const override { return c_->io().get_executor(); }
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    auto keep = c_;
    co_return co_await keep->read_some(id_, buf);
  }
  // Forwarded without a frame of its own: the connection's operation holds the connection.
  asio::awaitable<Result<transport::Chunk>> read_chunk() override { return c_->read_chunk(id_); }
  void stop(std::uint32_t code) override {
    on_own_loop(c_, [id = id_, code](Connection& c) { c.stop_recv(id, code); });
  }

 private:
  std::shared_ptr<Connection> c_;
  std::int64_t id_;
};

class SendStreamImpl : public transport::SendStream {
 public:
  SendStreamImpl(std::shared_ptr<Connection> c, std::int64_t id) : c_(std::move(c)), id_(id) {}
  ~SendStreamImpl() override {
    c_->release_send(id_);
    c_->release_holder();
  }
  std::uint64_t id() const override { return static_cast<std::uint64_t>(id_); }
  asio::any_io_executor executor() const override { return c_->io().get_executor(); }
  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) override {
    auto keep = c_;
    co_return co_await keep->write_all(id_, data);
  }
  asio::awaitable<Result<void>> write_chunk(transport::Chunk chunk) override {
    return c_->write_chunk(id_, std::move(chunk));
  }
  asio::awaitable<Result<void>> flush() override {
    auto keep = c_;
    co_return co_await keep->flush(id_);
  }
  asio::awaitable<Result<void>> finish() override {
    auto keep = c_;
    co_return co_await keep->finish(id_);
  }
  void reset(std::uint32_t code) override {
    on_own_loop(c_, [id = id_, code](Connection& c) { c.reset_send(id, code); });
  }

 private:
  std::shared_ptr<Connection> c_;
  std::int64_t id_;
};

class SessionImpl : public transport::Session {
 public:
  explicit SessionImpl(std::shared_ptr<Connection> c) : c_(std::move(c)) { c_->add_holder(); }
  ~SessionImpl() override { c_->release_holder(); }
  std::uint64_t connection_id() const override { return c_->connection_id(); }
  asio::any_io_executor executor() const override { return c_->io().get_executor(); }
  std::string remote_address() const override { return c_->remote_address(); }
  const transport::PeerIdentity& peer_identity() const override { return c_->peer_identity(); }
  asio::awaitable<Result<transport::BidiStream>> open_bi() override {
    auto keep = c_;
    co_return co_await keep->open_bi();
  }
  asio::awaitable<Result<transport::BidiStream>> accept_bi() override {
    auto keep = c_;
    co_return co_await keep->accept_bi();
  }
  void close(const std::string& reason) override {
    on_own_loop(c_, [reason](Connection& c) { c.close(kH3NoError, reason); });
  }

 private:
  std::shared_ptr<Connection> c_;
};

}  // namespace

std::shared_ptr<transport::Session> make_session(std::shared_ptr<Connection> conn) {
  return std::make_shared<SessionImpl>(std::move(conn));
}

transport::BidiStream make_stream_handles(const std::shared_ptr<Connection>& conn,
                                          std::int64_t id) {
  transport::BidiStream out;
  out.send = std::make_unique<SendStreamImpl>(conn, id);
  out.recv = std::make_unique<RecvStreamImpl>(conn, id);
  return out;
}

}  // namespace mce::webtransport
