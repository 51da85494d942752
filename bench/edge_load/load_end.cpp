// edge_load_end: the load generator of bench/edge_load. Many ends in one process, on one event
// loop, each with its own certificate and its own QUIC connection to the edge, built on the
// project's own WebTransport client stack. It plays both sides of every channel it is given: the
// initiator (open request, then its behaviour on the stream) and the responder (answers the edge's
// open request with a stream of its own).
//
//   edge_load_end PLAN.json
//
// The plan (written by bench/edge_load/__main__.py):
//   {"mode": "bulk" | "pingpong" | "setup" | "stall" | "hold" | "scale",
//    "port": P, "ca": FILE, "ends": [{"cert": FILE, "key": FILE}, ...],
//    "channels": [{"uuid": U, "initiator": I, "responder": R}, ...],
//    "warmup_s": S, "duration_s": S, "interval_ms": MS, "message_bytes": B, "concurrency": C,
//    "chunk_bytes": B, "rounds": R, "hold_s": S, "settle_s": S,
//    "resume": bool, "tickets_in": FILE, "tickets_out": FILE, "local_host": ADDR,
//    "barrier": bool, "attempts": N, "retry_pause_s": S}
//
// With "barrier", the scale mode waits after each MARK for a line on stdin: the driver runs
// several generators side by side (one process holds at most its open-file limit of ends) and
// lets them all go on together.
//
// Output on stdout, one line each, flushed at once: "MARK <name>" when a phase starts or ends (the
// driver samples the edge's /proc figures there), then "RESULT <json>" at the end. Progress and
// errors go to stderr. Exit status 1 on failure.
//
// Modes live in a table (kModes below); a new scenario adds a function there.

#include <sys/resource.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "relay/control_messages.h"
#include "webtransport/client.h"

using namespace mce;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "edge_load_end: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

template <typename T>
T must(Result<T> r, const std::string& what) {
  if (!r) fail(what + ": " + r.message());
  return std::move(r.value());
}

void must(Result<void> r, const std::string& what) {
  if (!r) fail(what + ": " + r.message());
}

// GCC 12 mishandles co_await inside a call's argument list (the awaiting frame can be resumed
// twice), so every awaited result is stored first and checked afterwards.
#define MUST_AWAIT(var, expr, what)    \
  auto var##_result = co_await (expr); \
  auto var = must(std::move(var##_result), what)
#define MUST_AWAIT_VOID(expr, what)  \
  {                                  \
    auto awaited_ = co_await (expr); \
    must(std::move(awaited_), what); \
  }

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) fail("cannot read " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void mark(const std::string& name) {
  std::printf("MARK %s\n", name.c_str());
  std::fflush(stdout);
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

asio::awaitable<void> sleep_for(std::chrono::duration<double> d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::duration_cast<Clock::duration>(d));
  asio::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Wakes every coroutine waiting on it (single-threaded).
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

// What a channel does once open, on each side.
enum class Behaviour {
  Idle,   // both sides hold the stream and do nothing
  Bulk,   // the initiator sends chunks while `sending`; the responder drains and counts
  Echo,   // the responder sends back what it reads; the initiator measures round trips
  Stall,  // like Bulk, but the responder never reads
};

struct Channel {
  std::string uuid;
  std::size_t initiator = 0, responder = 0;
  Behaviour behaviour = Behaviour::Idle;
  bool sending = false;        // bulk senders run while this is set
  std::uint64_t received = 0;  // bytes the responder took in
  transport::BidiStream initiator_stream;
  double setup_ms = 0;
};

struct Plan;

constexpr std::size_t kEndsPerAddress = 20000;

// One end: its connection, its control stream, the streams the edge opened towards it.
class End {
 public:
  End(asio::io_context& io, Plan& plan, std::size_t index)
      : io_(io), plan_(plan), index_(index), messages_ev_(io), streams_ev_(io) {}

  // `resume`: a ticket from an earlier session of this end (empty: the full handshake). Fails
  // the whole run when the end cannot connect; try_connect() reports it instead.
  asio::awaitable<void> connect(const json& conf, std::uint16_t port, const std::string& ca,
                                std::vector<std::uint8_t> resume = {});
  asio::awaitable<Result<void>> try_connect(const json& conf, std::uint16_t port,
                                            const std::string& ca,
                                            std::vector<std::uint8_t> resume = {});
  // Keeps the session's ticket (ticket()) and closes.
  asio::awaitable<void> close();

  const std::vector<std::uint8_t>& ticket() const { return ticket_; }
  bool resumed() const { return resumed_; }
  bool connected() const { return client_ != nullptr; }
  // The end's TLS credentials, loaded ahead (as a real end has them before it reconnects); else
  // connect() loads them from the end's files.
  void use_tls(std::shared_ptr<webtransport::TlsContext> tls) { tls_ = std::move(tls); }
  // The edge ended the session (the control stream or the connection closed) before we did.
  bool lost() const { return closed_ && !plan_stopping(); }

  // Initiator: opens the channel; returns the initiator's stream. Fills setup_ms.
  asio::awaitable<void> open_channel(Channel& channel, std::string instance);

  std::size_t index() const { return index_; }

 private:
  asio::awaitable<void> read_control();
  asio::awaitable<void> accept_streams();
  asio::awaitable<void> answer_open(std::string request);
  asio::awaitable<std::string> response_for(const std::string& instance);
  asio::awaitable<transport::BidiStream> edge_stream(std::uint64_t id);
  bool plan_stopping() const;

  asio::io_context& io_;
  Plan& plan_;
  std::size_t index_;
  std::unique_ptr<webtransport::Client> client_;
  transport::BidiStream control_;
  std::map<std::string, std::string> responses_;  // by Channel-Instance-Id
  Signal messages_ev_;
  std::map<std::uint64_t, transport::BidiStream> streams_;
  Signal streams_ev_;
  bool closed_ = false;
  std::string closed_reason_;
  std::vector<std::uint8_t> ticket_;
  bool resumed_ = false;
  std::shared_ptr<webtransport::TlsContext> tls_;
};

std::shared_ptr<webtransport::TlsContext> load_tls(const json& conf, const std::string& ca) {
  return must(webtransport::make_client_tls_from_pem(read_file(conf["cert"]),
                                                     read_file(conf["key"]), ca, ""),
              "client TLS");
}

struct Plan {
  json conf;
  asio::io_context* io = nullptr;
  std::vector<std::unique_ptr<End>> ends;
  std::vector<Channel> channels;
  std::map<std::string, std::size_t> channel_by_uuid;
  std::size_t chunk_bytes = 65536;
  std::size_t message_bytes = 64;
  bool stopping = false;
  json result = json::object();

  double num(const char* key, double fallback) const {
    return conf.contains(key) ? conf[key].get<double>() : fallback;
  }
};

// ---- behaviours ----------------------------------------------------------------------------

asio::awaitable<void> bulk_send(Plan& plan, Channel& channel) {
  std::vector<std::uint8_t> chunk(plan.chunk_bytes, 0x5a);
  auto& send = *channel.initiator_stream.send;
  for (;;) {
    while (!channel.sending && !plan.stopping) co_await sleep_for(std::chrono::milliseconds(20));
    if (plan.stopping) co_return;
    auto written = co_await send.write_all(chunk);
    if (!written) {
      if (!plan.stopping) fail("bulk write on " + channel.uuid + ": " + written.message());
      co_return;
    }
  }
}

asio::awaitable<void> drain_count(Plan& plan, Channel& channel, transport::BidiStream stream) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto n = co_await stream.recv->read_some(buf);
    if (!n || *n == 0) {
      if (!plan.stopping) fail("channel " + channel.uuid + " ended early");
      co_return;
    }
    channel.received += *n;
  }
}

asio::awaitable<void> echo(Plan& plan, transport::BidiStream stream) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto n = co_await stream.recv->read_some(buf);
    if (!n || *n == 0) co_return;
    auto written = co_await stream.send->write_all(std::span(buf.data(), *n));
    if (!written) co_return;
  }
  (void)plan;
}

// The responder's side of a channel, once its stream is open.
asio::awaitable<void> respond(Plan& plan, Channel& channel, transport::BidiStream stream) {
  switch (channel.behaviour) {
    case Behaviour::Bulk:
      co_await drain_count(plan, channel, std::move(stream));
      co_return;
    case Behaviour::Echo:
      co_await echo(plan, std::move(stream));
      co_return;
    case Behaviour::Idle:
    case Behaviour::Stall:
      // Holds the stream unread until the run ends.
      while (!plan.stopping) co_await sleep_for(std::chrono::milliseconds(50));
      co_return;
  }
}

// ---- End -----------------------------------------------------------------------------------

bool End::plan_stopping() const {
  return plan_.stopping;
}

asio::awaitable<void> End::connect(const json& conf, std::uint16_t port, const std::string& ca,
                                   std::vector<std::uint8_t> resume) {
  auto connected = co_await try_connect(conf, port, ca, std::move(resume));
  must(std::move(connected), "end " + std::to_string(index_));
}

asio::awaitable<Result<void>> End::try_connect(const json& conf, std::uint16_t port,
                                               const std::string& ca,
                                               std::vector<std::uint8_t> resume) {
  webtransport::ClientConfig config;
  config.host = "127.0.0.1";
  config.port = port;
  // One loopback address has some 28,000 ephemeral ports: ends beyond that many send from the
  // next address (127.0.0.2, ...), all still on loopback.
  if (plan_.conf.contains("local_host")) {
    config.local_host = plan_.conf["local_host"].get<std::string>();
  } else if (index_ >= kEndsPerAddress) {
    config.local_host = "127.0.0." + std::to_string(1 + index_ / kEndsPerAddress);
  }
  config.tls = tls_ ? tls_ : load_tls(conf, ca);
  config.resume = std::move(resume);
  auto client = co_await webtransport::Client::connect(io_, config);
  if (!client) co_return make_error("connect: " + client.message());
  auto control = co_await (*client)->session()->accept_bi();
  if (!control) co_return make_error("control stream: " + control.message());
  client_ = std::move(*client);
  resumed_ = client_->resumed();
  control_ = std::move(*control);
  closed_ = false;
  asio::co_spawn(io_, read_control(), asio::detached);
  asio::co_spawn(io_, accept_streams(), asio::detached);
  co_return Result<void>();
}

asio::awaitable<void> End::close() {
  if (!client_) co_return;
  ticket_ = client_->resumption_data();
  co_await client_->close(std::chrono::milliseconds(0));
}

asio::awaitable<void> End::read_control() {
  std::string buffer;
  std::vector<std::uint8_t> chunk(16384);
  for (;;) {
    auto n = co_await control_.recv->read_some(chunk);
    if (!n || *n == 0) break;
    buffer.append(reinterpret_cast<const char*>(chunk.data()), *n);
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) != std::string::npos) {
      std::string message = buffer.substr(0, end + 4);
      buffer.erase(0, end + 4);
      switch (relay::recognise_control_message(message)) {
        case relay::ControlMessageKind::OpenRequest:
          asio::co_spawn(io_, answer_open(std::move(message)), asio::detached);
          break;
        case relay::ControlMessageKind::OpenResponse: {
          auto instance = relay::get_header_value(message, "Channel-Instance-Id").value_or("");
          responses_[instance] = std::move(message);
          messages_ev_.notify();
          break;
        }
        default:
          break;
      }
    }
  }
  closed_ = true;
  messages_ev_.notify();
}

asio::awaitable<void> End::accept_streams() {
  for (;;) {
    auto s = co_await client_->session()->accept_bi();
    if (!s) break;
    std::uint64_t id = s->recv->id();
    streams_.emplace(id, std::move(*s));
    streams_ev_.notify();
  }
  closed_ = true;
  streams_ev_.notify();
}

asio::awaitable<std::string> End::response_for(const std::string& instance) {
  for (;;) {
    auto it = responses_.find(instance);
    if (it != responses_.end()) {
      std::string m = std::move(it->second);
      responses_.erase(it);
      co_return m;
    }
    if (closed_) fail("end " + std::to_string(index_) + ": control stream ended");
    co_await messages_ev_.wait();
  }
}

asio::awaitable<transport::BidiStream> End::edge_stream(std::uint64_t id) {
  for (;;) {
    auto it = streams_.find(id);
    if (it != streams_.end()) {
      auto s = std::move(it->second);
      streams_.erase(it);
      co_return s;
    }
    if (closed_) fail("end " + std::to_string(index_) + ": connection closed");
    co_await streams_ev_.wait();
  }
}

asio::awaitable<void> End::answer_open(std::string request) {
  const std::string uuid = relay::open_request_channel_uuid(request);
  const std::string instance = relay::get_header_value(request, "Channel-Instance-Id").value_or("");
  auto found = plan_.channel_by_uuid.find(uuid);
  if (found == plan_.channel_by_uuid.end()) fail("open request for an unknown channel " + uuid);
  Channel& channel = plan_.channels[found->second];
  MUST_AWAIT(stream, client_->session()->open_bi(), "responder stream");
  const auto id = std::to_string(stream.send->id());
  MUST_AWAIT_VOID(control_.send->write_all(bytes_of(relay::build_open_response(instance, id, id))),
                  "open response");
  co_await respond(plan_, channel, std::move(stream));
}

asio::awaitable<void> End::open_channel(Channel& channel, std::string instance) {
  const auto start = Clock::now();
  MUST_AWAIT_VOID(
      control_.send->write_all(bytes_of(relay::build_open_request(channel.uuid, instance))),
      "open request");
  std::string answer = co_await response_for(instance);
  channel.setup_ms = seconds_since(start) * 1000;
  if (relay::get_status_code_from_response(answer) != 200) {
    fail("channel " + channel.uuid + " refused: " + answer);
  }
  auto send_id = relay::get_header_value(answer, "Send-Stream-Id");
  if (!send_id) fail("open response without Send-Stream-Id");
  channel.initiator_stream = co_await edge_stream(std::stoull(*send_id));
}

// ---- set-up helpers ------------------------------------------------------------------------

// Runs `make(i)` for i in [0, count) with at most `width` running at once.
asio::awaitable<void> in_batches(std::size_t count, std::size_t width,
                                 std::function<asio::awaitable<void>(std::size_t)> make) {
  auto& io = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
  for (std::size_t first = 0; first < count; first += width) {
    std::size_t last = std::min(count, first + width);
    std::size_t left = last - first;
    Signal done(io);
    for (std::size_t i = first; i < last; ++i) {
      asio::co_spawn(io, make(i), [&](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
        if (--left == 0) done.notify();
      });
    }
    while (left > 0) co_await done.wait();
  }
}

asio::awaitable<void> connect_all(Plan& plan) {
  const std::string ca = read_file(plan.conf["ca"]);
  const auto port = plan.conf["port"].get<std::uint16_t>();
  const auto& end_confs = plan.conf["ends"];
  for (std::size_t i = 0; i < end_confs.size(); ++i) {
    plan.ends.push_back(std::make_unique<End>(*plan.io, plan, i));
  }
  const auto start = Clock::now();
  co_await in_batches(end_confs.size(), 16, [&](std::size_t i) -> asio::awaitable<void> {
    co_await plan.ends[i]->connect(end_confs[i], port, ca);
  });
  plan.result["connect_s"] = seconds_since(start);
}

// Opens channels [first, last) with at most `width` open requests outstanding.
asio::awaitable<void> open_channels(Plan& plan, std::size_t first, std::size_t last,
                                    std::size_t width, const std::string& round) {
  co_await in_batches(last - first, width, [&](std::size_t k) -> asio::awaitable<void> {
    Channel& c = plan.channels[first + k];
    co_await plan.ends[c.initiator]->open_channel(c, round + "-" + std::to_string(first + k));
  });
}

asio::awaitable<void> close_all(Plan& plan) {
  plan.stopping = true;
  for (auto& c : plan.channels) c.sending = false;
  for (auto& e : plan.ends) co_await e->close();
}

void start_senders(Plan& plan, Behaviour which) {
  for (auto& c : plan.channels) {
    if (c.behaviour == which && c.initiator_stream.send) {
      asio::co_spawn(*plan.io, bulk_send(plan, c), asio::detached);
    }
  }
}

std::vector<std::uint64_t> received(const Plan& plan) {
  std::vector<std::uint64_t> v;
  for (const auto& c : plan.channels) v.push_back(c.received);
  return v;
}

json window_bytes(const std::vector<std::uint64_t>& before,
                  const std::vector<std::uint64_t>& after) {
  json a = json::array();
  for (std::size_t i = 0; i < before.size(); ++i) a.push_back(after[i] - before[i]);
  return a;
}

json rusage_json() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return {{"user_s", s(ru.ru_utime)}, {"system_s", s(ru.ru_stime)}};
}

// ---- modes ---------------------------------------------------------------------------------

// Every channel carries bulk data from its initiator to its responder for warmup + duration
// seconds; per-channel bytes are counted over the window.
asio::awaitable<void> mode_bulk(Plan& plan) {
  for (auto& c : plan.channels) c.behaviour = Behaviour::Bulk;
  co_await connect_all(plan);
  co_await open_channels(plan, 0, plan.channels.size(), 50, "bulk");
  for (auto& c : plan.channels) c.sending = true;
  start_senders(plan, Behaviour::Bulk);
  mark("flowing");
  co_await sleep_for(std::chrono::duration<double>(plan.num("warmup_s", 2)));
  auto before = received(plan);
  auto start = Clock::now();
  mark("window-start");
  co_await sleep_for(std::chrono::duration<double>(plan.num("duration_s", 10)));
  auto after = received(plan);
  plan.result["window_s"] = seconds_since(start);
  mark("window-end");
  plan.result["bytes"] = window_bytes(before, after);
  co_await close_all(plan);
}

// One channel; the initiator sends a message, the responder echoes it, the initiator times the
// round trip; one message every interval for the duration.
asio::awaitable<void> mode_pingpong(Plan& plan) {
  for (auto& c : plan.channels) c.behaviour = Behaviour::Echo;
  co_await connect_all(plan);
  co_await open_channels(plan, 0, 1, 1, "ping");
  Channel& c = plan.channels[0];
  std::vector<std::uint8_t> message(plan.message_bytes, 0x42), back(65536);
  auto interval = std::chrono::duration<double>(plan.num("interval_ms", 2) / 1000);
  auto round = [&]() -> asio::awaitable<double> {
    auto start = Clock::now();
    MUST_AWAIT_VOID(c.initiator_stream.send->write_all(message), "ping");
    std::size_t got = 0;
    while (got < message.size()) {
      MUST_AWAIT(n, c.initiator_stream.recv->read_some(back), "pong");
      if (n == 0) fail("echo channel ended");
      got += n;
    }
    co_return seconds_since(start) * 1000;
  };
  const auto warm_end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(plan.num("warmup_s", 1)));
  while (Clock::now() < warm_end) {
    (void)co_await round();
    co_await sleep_for(interval);
  }
  mark("window-start");
  json samples = json::array();
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(plan.num("duration_s", 5)));
  auto next = Clock::now();
  while (Clock::now() < end) {
    double ms = co_await round();
    samples.push_back(ms);
    next += std::chrono::duration_cast<Clock::duration>(interval);
    auto now = Clock::now();
    if (next > now)
      co_await sleep_for(next - now);
    else
      next = now;
  }
  mark("window-end");
  plan.result["rtt_ms"] = samples;
  co_await close_all(plan);
}

// Set-up latency: every channel is opened once, `concurrency` at a time; open request sent to
// open response received, as the initiator sees it.
asio::awaitable<void> mode_setup(Plan& plan) {
  for (auto& c : plan.channels) c.behaviour = Behaviour::Idle;
  co_await connect_all(plan);
  const auto width = static_cast<std::size_t>(plan.num("concurrency", 1));
  mark("window-start");
  co_await open_channels(plan, 0, plan.channels.size(), width, "setup");
  mark("window-end");
  json ms = json::array();
  for (const auto& c : plan.channels) ms.push_back(c.setup_ms);
  plan.result["setup_ms"] = ms;
  co_await close_all(plan);
}

// Stall isolation: channel 0 stalls (its responder never reads); the other channels carry bulk
// data. Window "before": the stalled channel is open but idle. Window "during": its initiator
// sends until the windows are full, and then tries to send more.
asio::awaitable<void> mode_stall(Plan& plan) {
  for (auto& c : plan.channels) c.behaviour = Behaviour::Bulk;
  plan.channels[0].behaviour = Behaviour::Stall;
  co_await connect_all(plan);
  co_await open_channels(plan, 0, plan.channels.size(), 50, "stall");
  for (auto& c : plan.channels) c.sending = c.behaviour == Behaviour::Bulk;
  start_senders(plan, Behaviour::Bulk);
  start_senders(plan, Behaviour::Stall);
  const auto warmup = std::chrono::duration<double>(plan.num("warmup_s", 2));
  const auto duration = std::chrono::duration<double>(plan.num("duration_s", 5));
  co_await sleep_for(warmup);
  auto b0 = received(plan);
  auto t0 = Clock::now();
  co_await sleep_for(duration);
  auto b1 = received(plan);
  plan.result["before_s"] = seconds_since(t0);
  plan.channels[0].sending = true;
  co_await sleep_for(warmup);
  auto b2 = received(plan);
  auto t2 = Clock::now();
  co_await sleep_for(duration);
  auto b3 = received(plan);
  plan.result["during_s"] = seconds_since(t2);
  plan.result["before"] = window_bytes(b0, b1);
  plan.result["during"] = window_bytes(b2, b3);
  co_await close_all(plan);
}

// Connects every end, opens every channel (idle), and holds them for the duration.
asio::awaitable<void> mode_hold(Plan& plan) {
  co_await connect_all(plan);
  co_await open_channels(plan, 0, plan.channels.size(),
                         static_cast<std::size_t>(plan.num("concurrency", 50)), "hold");
  mark("window-start");
  co_await sleep_for(std::chrono::duration<double>(plan.num("duration_s", 5)));
  mark("window-end");
  co_await close_all(plan);
}

// Connection scale: `rounds` times (each marked "round-K-start"), every end connects (at most
// `concurrency` handshakes under way), holds its idle session for `hold_s`, and leaves; then
// `settle_s` pass. Marks "round-K-connected", "round-K-closed" and "round-K-settled" let the driver
// read the edge's memory and CPU at each step. Each end needs a socket of its own here: the
// open-file limit is raised to its hard limit (the edge itself uses one socket for all). Marks a
// step; with "barrier", waits until the driver says go (a line on stdin), the loop serving the
// connections meanwhile.
asio::awaitable<void> step(Plan& plan, const std::string& name) {
  mark(name);
  if (!plan.conf.value("barrier", false)) co_return;
  static asio::posix::stream_descriptor in(*plan.io, ::dup(0));
  static std::string pending;
  asio::error_code ec;
  const std::size_t n = co_await asio::async_read_until(
      in, asio::dynamic_buffer(pending), '\n', asio::redirect_error(asio::use_awaitable, ec));
  if (ec) fail("barrier: stdin closed");
  pending.erase(0, n);
}

asio::awaitable<void> mode_scale(Plan& plan) {
  rlimit nofile{};
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0) {
    // Run as root, the hard limit may be raised as well; otherwise the hard limit is what we get.
    const rlim_t want = plan.conf["ends"].size() + 1024;
    rlimit raised{std::max(nofile.rlim_cur, want), std::max(nofile.rlim_max, want)};
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      nofile.rlim_cur = nofile.rlim_max;
      (void)setrlimit(RLIMIT_NOFILE, &nofile);
    }
  }
  const std::string ca = read_file(plan.conf["ca"]);
  const auto port = plan.conf["port"].get<std::uint16_t>();
  const auto& end_confs = plan.conf["ends"];
  const auto width = static_cast<std::size_t>(plan.num("concurrency", 64));
  const auto rounds = static_cast<int>(plan.num("rounds", 1));
  // Tickets: each end's from the round before when "resume" is set, else from "tickets_in" (a
  // file an earlier run wrote with "tickets_out": one hex line per end), for the first round.
  const bool resume = plan.conf.value("resume", false);
  std::vector<std::vector<std::uint8_t>> tickets(end_confs.size());
  if (plan.conf.contains("tickets_in")) {
    std::istringstream lines(read_file(plan.conf["tickets_in"]));
    std::string line;
    for (std::size_t i = 0; i < end_confs.size() && std::getline(lines, line); ++i) {
      for (std::size_t k = 0; k + 1 < line.size(); k += 2) {
        tickets[i].push_back(static_cast<std::uint8_t>(std::stoul(line.substr(k, 2), nullptr, 16)));
      }
    }
  }
  // An end that fails to connect (its handshake or session request timed out, the edge refused
  // it) is counted and tries again after a pause, as a real end would, up to `attempts` times;
  // the run goes on and reports how many failed, were retried and never came back.
  const int attempts = std::max(1, static_cast<int>(plan.num("attempts", 4)));
  const auto pause = std::chrono::duration<double>(plan.num("retry_pause_s", 1));
  // Every end's credentials are loaded before the clock starts: the handshakes are measured, not
  // the reading of PEM files.
  std::vector<std::shared_ptr<webtransport::TlsContext>> tls;
  for (const auto& conf : end_confs) tls.push_back(load_tls(conf, ca));
  // Ends of past rounds stay allocated: their detached readers may still refer to them.
  std::vector<std::unique_ptr<End>> gone;
  json connect_s = json::array();
  json resumed = json::array();
  json connected = json::array(), failed = json::array(), retried = json::array(),
       never = json::array(), closed_by_edge = json::array(), connected_at_ms = json::array();
  for (int round = 1; round <= rounds; ++round) {
    for (auto& e : plan.ends) gone.push_back(std::move(e));
    plan.ends.clear();
    plan.stopping = false;
    for (std::size_t i = 0; i < end_confs.size(); ++i) {
      plan.ends.push_back(std::make_unique<End>(*plan.io, plan, i));
      plan.ends.back()->use_tls(tls[i]);
    }
    co_await step(plan, "round-" + std::to_string(round) + "-start");
    const auto start = Clock::now();
    std::vector<double> at;  // seconds from the round's start until each end was connected
    std::size_t failures = 0, retried_ends = 0, gave_up = 0;
    co_await in_batches(end_confs.size(), width, [&](std::size_t i) -> asio::awaitable<void> {
      const std::vector<std::uint8_t> ticket = std::move(tickets[i]);
      for (int attempt = 1;; ++attempt) {
        auto r = co_await plan.ends[i]->try_connect(end_confs[i], port, ca, ticket);
        if (r) {
          at.push_back(seconds_since(start));
          if (attempt > 1) ++retried_ends;
          co_return;
        }
        if (++failures <= 10) {
          std::fprintf(stderr, "edge_load_end: end %zu, attempt %d: %s\n", i, attempt,
                       r.message().c_str());
        }
        if (attempt >= attempts) {
          ++gave_up;
          co_return;
        }
        co_await sleep_for(pause);
      }
    });
    connect_s.push_back(seconds_since(start));
    std::size_t resumed_now = 0;
    for (const auto& e : plan.ends) resumed_now += e->resumed() ? 1 : 0;
    resumed.push_back(resumed_now);
    connected.push_back(at.size());
    failed.push_back(failures);
    retried.push_back(retried_ends);
    never.push_back(gave_up);
    json ms = json::array();
    for (double t : at) ms.push_back(static_cast<std::int64_t>(t * 1000));
    connected_at_ms.push_back(std::move(ms));
    co_await step(plan, "round-" + std::to_string(round) + "-connected");
    co_await sleep_for(std::chrono::duration<double>(plan.num("hold_s", 2)));
    std::size_t closed_early = 0;
    for (const auto& e : plan.ends) closed_early += e->connected() && e->lost() ? 1 : 0;
    closed_by_edge.push_back(closed_early);
    co_await close_all(plan);
    for (std::size_t i = 0; i < plan.ends.size(); ++i) {
      if (resume) tickets[i] = plan.ends[i]->ticket();
    }
    co_await step(plan, "round-" + std::to_string(round) + "-closed");
    co_await sleep_for(std::chrono::duration<double>(plan.num("settle_s", 3)));
    co_await step(plan, "round-" + std::to_string(round) + "-settled");
  }
  plan.result["connect_s"] = connect_s;
  plan.result["resumed"] = resumed;
  plan.result["connected"] = connected;
  plan.result["failed"] = failed;
  plan.result["retried"] = retried;
  plan.result["never_connected"] = never;
  plan.result["closed_by_edge"] = closed_by_edge;
  plan.result["connected_at_ms"] = connected_at_ms;
  if (plan.conf.contains("tickets_out")) {
    std::ofstream out(plan.conf["tickets_out"].get<std::string>());
    static constexpr char kHex[] = "0123456789abcdef";
    for (const auto& e : plan.ends) {
      for (auto b : e->ticket()) out << kHex[b >> 4] << kHex[b & 15];
      out << '\n';
    }
    if (!out) fail("cannot write the tickets");
  }
}

const std::map<std::string, std::function<asio::awaitable<void>(Plan&)>> kModes = {
    {"bulk", mode_bulk},   {"pingpong", mode_pingpong}, {"setup", mode_setup},
    {"stall", mode_stall}, {"hold", mode_hold},         {"scale", mode_scale},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) fail("usage: edge_load_end PLAN.json");
  Plan plan;
  try {
    plan.conf = json::parse(read_file(argv[1]));
  } catch (const std::exception& e) {
    fail(std::string("bad plan: ") + e.what());
  }
  auto mode = kModes.find(plan.conf.value("mode", ""));
  if (mode == kModes.end()) fail("unknown mode " + plan.conf.value("mode", std::string()));
  plan.chunk_bytes = static_cast<std::size_t>(plan.num("chunk_bytes", 65536));
  plan.message_bytes = static_cast<std::size_t>(plan.num("message_bytes", 64));
  for (const auto& c : plan.conf.value("channels", json::array())) {
    Channel channel;
    channel.uuid = c["uuid"];
    channel.initiator = c["initiator"];
    channel.responder = c["responder"];
    plan.channel_by_uuid[channel.uuid] = plan.channels.size();
    plan.channels.push_back(std::move(channel));
  }
  asio::io_context io;
  plan.io = &io;
  const auto start = Clock::now();
  asio::co_spawn(io, mode->second(plan), [&](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        fail(ex.what());
      }
    }
    io.stop();
  });
  io.run();
  plan.result["elapsed_s"] = seconds_since(start);
  plan.result["cpu"] = rusage_json();
  std::printf("RESULT %s\n", plan.result.dump().c_str());
  std::fflush(stdout);
  // The clients' sockets and timers are gone with the process; nothing more to wait for.
  std::_Exit(0);
}
