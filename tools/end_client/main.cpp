// mossyconduit-end: the reference end. It connects to an edge over WebTransport with its client
// certificate, speaks the control protocol MossyConduit/1.1 on the control stream the edge opens,
// and either opens a channel (initiator) or waits for one (responder). On the channel it pipes
// stdin/stdout, or sends a number of bytes, or sinks what arrives and reports the rate.
//
//   mossyconduit-end --edge HOST:PORT --cert F --key F --ca F
//                    (--open CHANNEL_UUID [--instance-id ID] | --accept)
//                    [--send-bytes N | --sink | --pipe] [--server-name NAME] [--timeout S]
//
// Exit status: 0 when the channel ran and was closed, 1 on any failure, 2 on bad usage.

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "relay/control_messages.h"
#include "relay/uuid.h"
#include "webtransport/client.h"

namespace {

using namespace mce;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string edge;
  std::string cert, key, ca;
  std::string server_name;
  std::string open_channel;
  std::string instance_id;
  bool accept = false;
  std::optional<std::uint64_t> send_bytes;
  bool sink = false;
  bool pipe = false;
  int timeout_s = 0;
  // Where the session ticket is kept between runs: offered when the file exists, written anew
  // before the end exits.
  std::string ticket;
};

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void note(const std::string& text) {
  fmt::print(stderr, "mossyconduit-end: {}\n", text);
}

// The ticket of an earlier run, or nothing when there is none yet.
std::vector<std::uint8_t> read_ticket(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// A ticket resumes a session, so it is kept like a key: readable by its owner only, replaced
// whole (a half-written ticket would only cost a full handshake, but a partial file is no use).
void write_ticket(const std::string& path, const std::vector<std::uint8_t>& ticket) {
  const std::string temporary = path + ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    note("cannot write the ticket to " + temporary);
    return;
  }
  std::size_t written = 0;
  while (written < ticket.size()) {
    const ssize_t n = ::write(fd, ticket.data() + written, ticket.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (written != ticket.size() || std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    note("cannot write the ticket to " + path);
  }
}

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A signal a coroutine can wait on (single-threaded, like the transport).
class Signal {
 public:
  explicit Signal(asio::io_context& io) : timer_(io, Clock::time_point::max()) {}
  asio::awaitable<void> wait() {
    asio::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// The end's side of one edge connection: control messages in, streams the edge opens.
class EndSession {
 public:
  EndSession(asio::io_context& io, std::shared_ptr<transport::Session> session)
      : io_(io), session_(std::move(session)), messages_ev_(io), streams_ev_(io) {}

  asio::awaitable<Result<void>> start() {
    auto control = co_await session_->accept_bi();
    if (!control) co_return make_error("no control stream from the edge: " + control.message());
    control_ = std::move(*control);
    asio::co_spawn(io_, read_control(), asio::detached);
    asio::co_spawn(io_, accept_streams(), asio::detached);
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> send(const std::string& message) {
    co_return co_await control_.send->write_all(bytes(message));
  }

  // The next control message (without waiting past the connection's end).
  asio::awaitable<Result<std::string>> next_message() {
    for (;;) {
      if (!messages_.empty()) {
        std::string m = std::move(messages_.front());
        messages_.pop_front();
        co_return m;
      }
      if (control_ended_) co_return make_error("control stream ended: " + control_error_);
      co_await messages_ev_.wait();
    }
  }

  // The stream the edge opened with this id.
  asio::awaitable<Result<transport::BidiStream>> edge_stream(std::uint64_t id) {
    for (;;) {
      auto it = streams_.find(id);
      if (it != streams_.end()) {
        auto s = std::move(it->second);
        streams_.erase(it);
        co_return s;
      }
      if (streams_ended_) co_return make_error("connection closed: " + streams_error_);
      co_await streams_ev_.wait();
    }
  }

  transport::Session& session() { return *session_; }

 private:
  asio::awaitable<void> read_control() {
    std::string buffer;
    std::vector<std::uint8_t> chunk(65536);
    for (;;) {
      auto n = co_await control_.recv->read_some(chunk);
      if (!n || *n == 0) {
        control_error_ = n ? "finished by the edge" : n.message();
        break;
      }
      buffer.append(reinterpret_cast<const char*>(chunk.data()), *n);
      std::size_t end;
      while ((end = buffer.find("\r\n\r\n")) != std::string::npos) {
        messages_.push_back(buffer.substr(0, end + 4));
        buffer.erase(0, end + 4);
      }
      messages_ev_.notify();
    }
    control_ended_ = true;
    messages_ev_.notify();
  }

  asio::awaitable<void> accept_streams() {
    for (;;) {
      auto s = co_await session_->accept_bi();
      if (!s) {
        streams_error_ = s.message();
        break;
      }
      std::uint64_t id = s->recv->id();
      streams_.emplace(id, std::move(*s));
      streams_ev_.notify();
    }
    streams_ended_ = true;
    streams_ev_.notify();
  }

  asio::io_context& io_;
  std::shared_ptr<transport::Session> session_;
  transport::BidiStream control_;
  std::deque<std::string> messages_;
  bool control_ended_ = false;
  std::string control_error_;
  Signal messages_ev_;
  std::map<std::uint64_t, transport::BidiStream> streams_;
  bool streams_ended_ = false;
  std::string streams_error_;
  Signal streams_ev_;
};

void report(const char* what, std::uint64_t n, Clock::time_point start) {
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  double mbps = secs > 0 ? n / secs / 1e6 : 0;
  fmt::print(stderr, "mossyconduit-end: {} {} bytes in {:.3f} s ({:.1f} MB/s, {:.1f} Mbit/s)\n",
             what, n, secs, mbps, mbps * 8);
}

// Reads stdin on its own thread (a file or a terminal cannot be waited on by the event loop) and
// hands chunks over, at most a few at a time. The thread may outlive the reader (blocked in
// read()); everything it touches is shared.
class StdinReader {
 public:
  explicit StdinReader(asio::io_context& io) : state_(std::make_shared<State>(io)) {
    std::thread([s = state_] { run(s); }).detach();
  }
  ~StdinReader() {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
    state_->cv.notify_all();
  }
  // An empty chunk means end of input.
  asio::awaitable<std::string> next() {
    auto s = state_;
    for (;;) {
      {
        std::lock_guard lock(s->mu);
        if (!s->chunks.empty()) {
          std::string c = std::move(s->chunks.front());
          s->chunks.pop_front();
          s->cv.notify_all();
          co_return c;
        }
        if (s->eof) co_return std::string();
      }
      co_await s->ev.wait();
    }
  }

 private:
  struct State {
    explicit State(asio::io_context& io) : io(io), ev(io) {}
    asio::io_context& io;
    Signal ev;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> chunks;
    bool eof = false;
    bool stop = false;
  };

  static void run(std::shared_ptr<State> s) {
    for (;;) {
      std::string chunk(65536, '\0');
      ssize_t n = ::read(STDIN_FILENO, chunk.data(), chunk.size());
      std::unique_lock lock(s->mu);
      if (s->stop) return;
      if (n <= 0) {
        s->eof = true;
      } else {
        chunk.resize(static_cast<std::size_t>(n));
        s->chunks.push_back(std::move(chunk));
      }
      asio::post(s->io, [s] { s->ev.notify(); });
      if (s->eof) return;
      s->cv.wait(lock, [&] { return s->chunks.size() < 4 || s->stop; });
      if (s->stop) return;
    }
  }

  std::shared_ptr<State> state_;
};

asio::awaitable<Result<void>> run_data(asio::io_context& io, const Options& opt,
                                       transport::BidiStream& stream) {
  auto start = Clock::now();
  if (opt.send_bytes) {
    std::vector<std::uint8_t> block(256 * 1024);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 31);
    std::uint64_t left = *opt.send_bytes;
    while (left > 0) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
      auto r = co_await stream.send->write_all(std::span(block.data(), n));
      if (!r) co_return make_error("send failed: " + r.message());
      left -= n;
    }
    if (auto r = co_await stream.send->finish(); !r) co_return r.error();
    report("sent", *opt.send_bytes, start);
    // Wait for the peer to finish its direction, so the close follows the data.
    std::vector<std::uint8_t> sinkbuf(65536);
    for (;;) {
      auto n = co_await stream.recv->read_some(sinkbuf);
      if (!n) co_return make_error("receive failed: " + n.message());
      if (*n == 0) break;
    }
    co_return Result<void>{};
  }
  if (opt.sink) {
    std::vector<std::uint8_t> buf(256 * 1024);
    std::uint64_t total = 0;
    bool started = false;
    for (;;) {
      auto n = co_await stream.recv->read_some(buf);
      if (!n) co_return make_error("receive failed: " + n.message());
      if (*n == 0) break;
      if (!started) {
        start = Clock::now();
        started = true;
      }
      total += *n;
    }
    report("received", total, start);
    if (auto r = co_await stream.send->finish(); !r) co_return r.error();
    co_return Result<void>{};
  }
  // Pipe: stdin to the channel and the channel to stdout, both directions at once.
  bool out_done = false;
  std::optional<Error> out_error;
  Signal out_ev(io);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buf(65536);
        for (;;) {
          auto n = co_await stream.recv->read_some(buf);
          if (!n) {
            out_error = n.error();
            break;
          }
          if (*n == 0) break;
          std::size_t off = 0;
          while (off < *n) {
            ssize_t w = ::write(STDOUT_FILENO, buf.data() + off, *n - off);
            if (w <= 0) {
              out_error = make_error("cannot write standard output");
              break;
            }
            off += static_cast<std::size_t>(w);
          }
          if (out_error) break;
        }
        out_done = true;
        out_ev.notify();
      },
      asio::detached);
  {
    StdinReader in(io);
    for (;;) {
      std::string chunk = co_await in.next();
      if (chunk.empty()) break;
      auto r = co_await stream.send->write_all(bytes(chunk));
      if (!r) co_return make_error("send failed: " + r.message());
    }
  }
  if (auto r = co_await stream.send->finish(); !r) co_return r.error();
  while (!out_done) co_await out_ev.wait();
  if (out_error) co_return *out_error;
  co_return Result<void>{};
}

asio::awaitable<Result<void>> run_initiator(asio::io_context& io, const Options& opt,
                                            EndSession& end) {
  std::string instance = opt.instance_id;
  if (instance.empty()) {
    auto id = relay::generate_uuid_v4();
    if (!id) co_return id.error();
    instance = *id;
  }
  if (auto r = co_await end.send(relay::build_open_request(opt.open_channel, instance)); !r) {
    co_return make_error("cannot send the open request: " + r.message());
  }
  std::optional<transport::BidiStream> stream;
  while (!stream) {
    auto m = co_await end.next_message();
    if (!m) co_return m.error();
    auto kind = relay::recognise_control_message(*m);
    if (kind == relay::ControlMessageKind::OpenResponse &&
        relay::get_header_value(*m, "Channel-Instance-Id") == instance) {
      auto status = relay::get_status_code_from_response(*m).value_or(0);
      if (status != 200) co_return make_error(fmt::format("channel refused (status {})", status));
      auto send_id = relay::get_header_value(*m, "Send-Stream-Id");
      if (!send_id) co_return make_error("open response without Send-Stream-Id");
      auto s = co_await end.edge_stream(std::stoull(*send_id));
      if (!s) co_return s.error();
      stream = std::move(*s);
    } else if (kind == relay::ControlMessageKind::CloseRequest) {
      co_return make_error("the channel was closed before it opened");
    }
  }
  note("channel open");
  auto data = co_await run_data(io, opt, *stream);
  // Close: ask, then wait for the answer (the edge forwards the responder's).
  if (auto r = co_await end.send(relay::build_close_request(opt.open_channel, instance)); !r) {
    co_return make_error("cannot send the close request: " + r.message());
  }
  for (;;) {
    auto m = co_await end.next_message();
    if (!m) co_return m.error();
    auto kind = relay::recognise_control_message(*m);
    if (kind == relay::ControlMessageKind::CloseResponse) break;
    if (kind == relay::ControlMessageKind::UnknownResponse &&
        relay::get_status_code_from_response(*m) == 404) {
      co_return make_error("the edge knows no such channel session");
    }
  }
  note("channel closed");
  co_return data;
}

asio::awaitable<Result<void>> run_responder(asio::io_context& io, const Options& opt,
                                            EndSession& end) {
  std::string channel, instance;
  for (;;) {
    auto m = co_await end.next_message();
    if (!m) co_return m.error();
    if (relay::recognise_control_message(*m) != relay::ControlMessageKind::OpenRequest) continue;
    channel = relay::open_request_channel_uuid(*m);
    instance = relay::get_header_value(*m, "Channel-Instance-Id").value_or("");
    break;
  }
  note(fmt::format("open request for channel {}", channel));
  auto stream = co_await end.session().open_bi();
  if (!stream) co_return make_error("cannot open the channel stream: " + stream.message());
  // Data must reach the edge for it to see the stream; the stream header does that already.
  if (auto r = co_await stream->send->flush(); !r) co_return r.error();
  auto response = relay::build_open_response(instance, stream->send->id(), stream->recv->id());
  if (auto r = co_await end.send(response); !r) co_return r.error();
  note("channel open");
  std::optional<Error> data_error;
  bool data_done = false;
  Signal data_ev(io);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await run_data(io, opt, *stream);
        if (!r) data_error = r.error();
        data_done = true;
        data_ev.notify();
      },
      asio::detached);
  // The initiator (or the edge's reaper) closes the channel; we answer with our instance id.
  for (;;) {
    auto m = co_await end.next_message();
    if (!m) co_return m.error();
    if (relay::recognise_control_message(*m) != relay::ControlMessageKind::CloseRequest) continue;
    break;
  }
  // Let our direction drain before answering: the close may overtake the data otherwise.
  asio::steady_timer t(io);
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!data_done && Clock::now() < deadline) {
    t.expires_after(std::chrono::milliseconds(10));
    co_await t.async_wait(asio::use_awaitable);
  }
  if (auto r = co_await end.send(relay::build_close_response(instance)); !r) co_return r.error();
  note("channel closed");
  if (data_error) co_return *data_error;
  co_return Result<void>{};
}

asio::awaitable<int> run(asio::io_context& io, Options opt) {
  auto colon = opt.edge.rfind(':');
  if (colon == std::string::npos) {
    note("--edge must be HOST:PORT");
    co_return 2;
  }
  std::string host = opt.edge.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  webtransport::ClientConfig config;
  config.host = host;
  config.port = static_cast<std::uint16_t>(std::stoi(opt.edge.substr(colon + 1)));
  std::string cert_pem, key_pem, ca_pem;
  try {
    cert_pem = read_file(opt.cert);
    key_pem = read_file(opt.key);
    ca_pem = read_file(opt.ca);
  } catch (const std::exception& e) {
    note(e.what());
    co_return 1;
  }
  auto tls = webtransport::make_client_tls_from_pem(cert_pem, key_pem, ca_pem, opt.server_name);
  if (!tls) {
    note("TLS set-up failed: " + tls.message());
    co_return 1;
  }
  config.tls = *tls;
  if (!opt.ticket.empty()) config.resume = read_ticket(opt.ticket);
  auto client = co_await webtransport::Client::connect(io, config);
  if (!client) {
    note("cannot connect: " + client.message());
    co_return 1;
  }
  if (!opt.ticket.empty()) {
    note((*client)->resumed() ? "connected: session resumed with the ticket"
                              : "connected: full handshake");
  }
  Result<void> result;
  {
    EndSession end(io, (*client)->session());
    auto started = co_await end.start();
    if (!started) {
      result = started.error();
    } else if (opt.accept) {
      result = co_await run_responder(io, opt, end);
    } else {
      result = co_await run_initiator(io, opt, end);
    }
    if (!opt.ticket.empty()) {
      if (auto ticket = (*client)->resumption_data(); !ticket.empty()) {
        write_ticket(opt.ticket, ticket);
      }
    }
    co_await (*client)->close();
  }
  if (!result) {
    note(result.message());
    co_return 1;
  }
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  CLI::App app{"MossyConduit reference end: opens or accepts one channel through an edge"};
  app.add_option("--edge", opt.edge, "edge address HOST:PORT")->required();
  app.add_option("--cert", opt.cert, "client certificate (PEM)")->required();
  app.add_option("--key", opt.key, "client private key (PEM)")->required();
  app.add_option("--ca", opt.ca, "CA certificate(s) the edge's certificate chains to")->required();
  app.add_option("--server-name", opt.server_name,
                 "name checked against the edge's certificate (default: chain only)");
  auto* open = app.add_option("--open", opt.open_channel, "open this channel as initiator");
  app.add_option("--instance-id", opt.instance_id, "initiator instance id (default: random)");
  auto* accept = app.add_flag("--accept", opt.accept, "wait for a channel as responder");
  open->excludes(accept);
  std::uint64_t send_bytes = 0;
  auto* send = app.add_option("--send-bytes", send_bytes, "send N bytes, then finish");
  auto* sink = app.add_flag("--sink", opt.sink, "count what arrives and report the rate");
  auto* pipe = app.add_flag("--pipe", opt.pipe, "stdin to the channel, the channel to stdout");
  send->excludes(sink)->excludes(pipe);
  sink->excludes(pipe);
  app.add_option("--timeout", opt.timeout_s, "give up after S seconds (0: never)");
  app.add_option("--ticket", opt.ticket,
                 "keep the session ticket in this file: offer it, and store the new one");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  if (!opt.accept && opt.open_channel.empty()) {
    fmt::print(stderr, "one of --open or --accept is required\n");
    return 2;
  }
  if (*send) opt.send_bytes = send_bytes;
  if (!*send && !opt.sink) opt.pipe = true;

  asio::io_context io;
  int status = 1;
  bool finished = false;
  asio::co_spawn(io, run(io, opt), [&](std::exception_ptr e, int s) {
    finished = true;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        note(ex.what());
      }
      status = 1;
    } else {
      status = s;
    }
    io.stop();
  });
  if (opt.timeout_s > 0) {
    io.run_for(std::chrono::seconds(opt.timeout_s));
    if (!finished) {
      note("timed out");
      return 1;
    }
  } else {
    io.run();
  }
  return status;
}
