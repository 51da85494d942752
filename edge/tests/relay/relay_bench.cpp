// Load generator for the relay goodput benchmark (bench/relay_goodput.py), with the project's own
// WebTransport client stack on both sides:
//
//   relay_bench sink   --cert F --key F --ca F                 a server that swallows each stream
//                                                               the client opens and answers "k"
//   relay_bench direct --port P --cert F --key F --ca F --bytes N
//                      one hop: open a stream to the sink, send N bytes, wait for the answer
//   relay_bench relay-accept --port P --cert F --key F --ca F --bytes N
//                      end B: accepts the channel and receives N bytes (prints READY, END <ns>)
//   relay_bench relay-open   --port P --cert F --key F --ca F --channel C --bytes N
//                      end A: opens the channel and sends N bytes (prints START <ns>)
//
// Prints "READY <port>" (sink), "ELAPSED <seconds>" (direct), the steady-clock marks above
// (relay ends, one process each). Exit status 1 on failure.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "relay/control_messages.h"
#include "webtransport/client.h"
#include "webtransport/server.h"

using namespace mce;
using Clock = std::chrono::steady_clock;

namespace {

std::map<std::string, std::string> args;

std::string arg(const std::string& name) {
  auto it = args.find(name);
  if (it == args.end()) throw std::runtime_error("missing --" + name);
  return it->second;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "relay_bench: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T must(Result<T> r, const char* what) {
  if (!r) fail(std::string(what) + ": " + r.message());
  return std::move(r.value());
}

void must(Result<void> r, const char* what) {
  if (!r) fail(std::string(what) + ": " + r.message());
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

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

asio::awaitable<void> send_bytes(transport::SendStream& send, std::uint64_t total) {
  std::vector<std::uint8_t> chunk(65536, 0x5a);
  for (std::uint64_t sent = 0; sent < total;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), total - sent));
    MUST_AWAIT_VOID(send.write_all(std::span(chunk.data(), n)), "write");
    sent += n;
  }
  MUST_AWAIT_VOID(send.finish(), "finish");
}

asio::awaitable<std::uint64_t> drain(transport::RecvStream& recv) {
  std::vector<std::uint8_t> buf(65536);
  std::uint64_t total = 0;
  for (;;) {
    MUST_AWAIT(n, recv.read_some(buf), "read");
    if (n == 0) co_return total;
    total += n;
  }
}

asio::awaitable<std::unique_ptr<webtransport::Client>> connect(asio::io_context& io,
                                                               const std::string& cert,
                                                               const std::string& key) {
  webtransport::ClientConfig config;
  config.host = "127.0.0.1";
  config.port = static_cast<std::uint16_t>(std::stoi(arg("port")));
  config.tls = must(webtransport::make_client_tls_from_pem(read_file(cert), read_file(key),
                                                           read_file(arg("ca")), "localhost"),
                    "client TLS");
  MUST_AWAIT(client, webtransport::Client::connect(io, config), "connect");
  co_return client;
}

// Runs the task on its own loop until it is done (the client's socket keeps the loop busy
// otherwise).
void run_task(asio::io_context& io, asio::awaitable<void> task) {
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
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
}

// ---- sink ----------------------------------------------------------------------------------

asio::awaitable<void> sink_session(std::unique_ptr<transport::IncomingSession> incoming) {
  auto session = co_await incoming->accept();
  if (!session) co_return;
  for (;;) {
    auto stream = co_await (*session)->accept_bi();
    if (!stream) co_return;
    auto s = std::move(*stream);
    auto n = co_await drain(*s.recv);
    (void)n;
    auto written = co_await s.send->write_all(bytes_of("k"));
    (void)written;
    (void)co_await s.send->finish();
  }
}

int run_sink() {
  auto config = must(webtransport::make_server_config_from_pem(
                         read_file(arg("cert")), read_file(arg("key")), read_file(arg("ca")), 0),
                     "server config");
  asio::io_context io;
  auto server = must(webtransport::Server::create(io, std::move(config)), "server");
  std::printf("READY %u\n", server->port());
  std::fflush(stdout);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code&, int) { io.stop(); });
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto incoming = co_await server->accept();
          if (!incoming) co_return;
          asio::co_spawn(io, sink_session(std::move(*incoming)), asio::detached);
        }
      },
      asio::detached);
  io.run();
  return 0;
}

// ---- direct --------------------------------------------------------------------------------

int run_direct() {
  const std::uint64_t total = std::stoull(arg("bytes"));
  asio::io_context io;
  double elapsed = 0;
  run_task(io, [&]() -> asio::awaitable<void> {
    auto client = co_await connect(io, arg("cert"), arg("key"));
    MUST_AWAIT(stream, client->session()->open_bi(), "open");
    auto start = Clock::now();
    co_await send_bytes(*stream.send, total);
    auto answer = co_await drain(*stream.recv);
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (answer != 1) fail("no answer from the sink");
    stream = {};
    co_await client->close(std::chrono::milliseconds(100));
  }());
  std::printf("ELAPSED %.6f\n", elapsed);
  return 0;
}

// ---- relay ---------------------------------------------------------------------------------

// Reads control messages from the edge's control stream.
struct Control {
  transport::BidiStream stream;
  std::string pending;
  asio::awaitable<std::string> next() {
    std::vector<std::uint8_t> buf(4096);
    for (;;) {
      auto pos = pending.find("\r\n\r\n");
      if (pos != std::string::npos) {
        std::string m = pending.substr(0, pos + 4);
        pending.erase(0, pos + 4);
        co_return m;
      }
      MUST_AWAIT(n, stream.recv->read_some(buf), "control read");
      if (n == 0) fail("control stream ended");
      pending.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }
};

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// End B: waits for the channel, accepts it on a stream of its own and drains it. Prints "READY"
// once its control stream is there and "END <steady ns>" when everything has arrived.
int run_relay_accept() {
  const std::uint64_t total = std::stoull(arg("bytes"));
  std::uint64_t received = 0;
  std::int64_t end_ns = 0;
  asio::io_context io;
  run_task(io, [&]() -> asio::awaitable<void> {
    auto client = co_await connect(io, arg("cert"), arg("key"));
    MUST_AWAIT(control_stream, client->session()->accept_bi(), "control");
    Control control{std::move(control_stream)};
    std::printf("READY\n");
    std::fflush(stdout);
    std::string request = co_await control.next();
    auto rid = relay::get_header_value(request, "Channel-Instance-Id").value_or("");
    MUST_AWAIT(stream, client->session()->open_bi(), "open");
    auto id = std::to_string(stream.send->id());
    const std::string response = relay::build_open_response(rid, id, id);
    MUST_AWAIT_VOID(control.stream.send->write_all(bytes_of(response)), "open response");
    received = co_await drain(*stream.recv);
    end_ns = steady_ns();
    stream = {};
    control.stream = {};
    co_await client->close(std::chrono::milliseconds(100));
  }());
  if (received != total) fail("received " + std::to_string(received) + " bytes");
  std::printf("END %lld\n", static_cast<long long>(end_ns));
  return 0;
}

// End A: opens the channel and sends the bytes. Prints "START <steady ns>" before the first byte.
int run_relay_open() {
  const std::uint64_t total = std::stoull(arg("bytes"));
  asio::io_context io;
  run_task(io, [&]() -> asio::awaitable<void> {
    auto client = co_await connect(io, arg("cert"), arg("key"));
    MUST_AWAIT(control_stream, client->session()->accept_bi(), "control");
    Control control{std::move(control_stream)};
    const std::string request = relay::build_open_request(arg("channel"), "bench");
    MUST_AWAIT_VOID(control.stream.send->write_all(bytes_of(request)), "open request");
    MUST_AWAIT(stream, client->session()->accept_bi(), "channel stream");
    std::string answer = co_await control.next();
    if (relay::get_status_code_from_response(answer) != 200) fail("channel not opened");
    std::printf("START %lld\n", static_cast<long long>(steady_ns()));
    std::fflush(stdout);
    co_await send_bytes(*stream.send, total);
    // Wait until the responder has everything before going away.
    co_await drain(*stream.recv);
    stream = {};
    control.stream = {};
    co_await client->close(std::chrono::milliseconds(100));
  }());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: relay_bench sink|direct|relay --option value ...");
  std::string mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (!name.starts_with("--")) fail("bad option " + name);
    args[name.substr(2)] = argv[i + 1];
  }
  try {
    if (mode == "sink") return run_sink();
    if (mode == "direct") return run_direct();
    if (mode == "relay-accept") return run_relay_accept();
    if (mode == "relay-open") return run_relay_open();
  } catch (const std::exception& e) {
    fail(e.what());
  }
  fail("unknown mode " + mode);
}
