// A WebTransport server for system tests: the per-connection steps an edge performs up to the
// relay (identification, control stream, accepting the end's streams), with the same log lines,
// and an echo on every stream the end opens.
//
//   wt_test_server --cert F --key F --ca F [--port N] [--debug] [--setup-timeout-ms N]
//                  [--idle-timeout-ms N] [--max-ends N] [--max-pending N] [--retry-above N]
//                  [--retry-above-per-source N] [--retry-above-half-open N]
//                  [--max-handshakes-per-turn N]
//                  [--handshake-timeout-ms N] [--loops N]
//
// --loops N runs N network loops, each on its own thread with its own server on the same port
// (default 1: one loop, on the main thread), so that a system suite can run against N loops
// unchanged (the suites pass it when MC_TEST_NETWORK_LOOPS is set).
//
// Prints "READY <port>" once listening. The control stream starts with "HELLO <end uuid>\n";
// bytes the end sends on it are counted and logged. Every stream the end opens is echoed back
// and finished when the end finishes it.
//
// With --channels the server plays the far side of a channel for an initiator end instead (a
// one-hop sink for measurements): no HELLO; an open request is answered by opening a stream to
// the end and an open response naming it; what arrives on that stream is counted ("SINK <bytes>
// <seconds>") and the stream finished; a close request is answered with a close response.

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "debug_logging/debug_logging.h"
#include "relay/connection.h"
#include "webtransport/server.h"

using namespace mce;
using mce::log::Category;

namespace {

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

asio::awaitable<void> echo_stream(transport::BidiStream stream) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto n = co_await stream.recv->read_some(buf);
    if (!n) {
      MCE_LOG_ERROR(Category::BaseWebtransport, "[BASE WEBTRANSPORT] [{}] Echo read failed: {}",
                    n.message());
      co_return;
    }
    if (*n == 0) break;
    auto w = co_await stream.send->write_all(std::span(buf.data(), *n));
    if (!w) {
      MCE_LOG_ERROR(Category::BaseWebtransport, "[BASE WEBTRANSPORT] [{}] Echo write failed: {}",
                    w.message());
      co_return;
    }
  }
  (void)co_await stream.send->finish();
}

bool g_channels = false;

asio::awaitable<void> sink_stream(transport::BidiStream stream) {
  std::vector<std::uint8_t> buf(256 * 1024);
  std::uint64_t total = 0;
  auto start = std::chrono::steady_clock::now();
  bool started = false;
  for (;;) {
    auto n = co_await stream.recv->read_some(buf);
    if (!n) {
      MCE_LOG_ERROR(Category::BaseWebtransport, "[BASE WEBTRANSPORT] [{}] Sink read failed: {}",
                    n.message());
      co_return;
    }
    if (*n == 0) break;
    if (!started) {
      start = std::chrono::steady_clock::now();
      started = true;
    }
    total += *n;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("SINK %llu %.6f\n", static_cast<unsigned long long>(total), secs);
  std::fflush(stdout);
  (void)co_await stream.send->finish();
}

// Value of a "Name: value" line in a control message, or empty.
std::string header(const std::string& message, const std::string& name) {
  auto pos = message.find("\r\n" + name + ": ");
  if (pos == std::string::npos) return "";
  pos += name.size() + 4;
  return message.substr(pos, message.find("\r\n", pos) - pos);
}

asio::awaitable<void> answer_control(transport::Session& session, transport::SendStream& control,
                                     const std::string& message) {
  auto ex = co_await asio::this_coro::executor;
  std::string reply;
  if (message.rfind("POST /channel/", 0) == 0) {
    auto stream = co_await session.open_bi();
    if (!stream) co_return;
    reply = fmt::format(
        "MossyConduit/1.1 200 OK\r\nRequest: OpenChannel\r\nChannel-Instance-Id: {}\r\n"
        "Send-Stream-Id: {}\r\nRecv-Stream-Id: {}\r\n\r\n",
        header(message, "Channel-Instance-Id"), stream->send->id(), stream->recv->id());
    (void)co_await stream->send->flush();
    asio::co_spawn(ex, sink_stream(std::move(*stream)), asio::detached);
  } else if (message.rfind("DELETE /channel/", 0) == 0) {
    auto target = message.substr(16, message.find(' ', 16) - 16);
    auto slash = target.find('/');
    std::string instance = slash == std::string::npos ? "" : target.substr(slash + 1);
    reply = fmt::format(
        "MossyConduit/1.1 200 OK\r\nRequest: CloseChannel\r\nChannel-Instance-Id: {}\r\n\r\n",
        instance);
  }
  if (!reply.empty()) {
    (void)co_await control.write_all(
        std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()));
  }
}

asio::awaitable<void> accept_bi_streams(std::shared_ptr<transport::Session> session) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await session->accept_bi();
    if (!stream) {
      MCE_LOG_ERROR(Category::BaseWebtransport,
                    "[BASE WEBTRANSPORT] [{}] Error accepting bidirectional stream: {}",
                    stream.message());
      co_return;
    }
    MCE_LOG_INFO(Category::BaseWebtransport,
                 "[BASE WEBTRANSPORT] [{}] Accepted bidirectional stream, send_stream_id: {}, "
                 "recv_stream_id: {}",
                 stream->send->id(), stream->recv->id());
    asio::co_spawn(ex, echo_stream(std::move(*stream)), asio::detached);
  }
}

asio::awaitable<void> handle_connection(std::unique_ptr<transport::IncomingSession> incoming) {
  auto ex = co_await asio::this_coro::executor;
  MCE_LOG_INFO(Category::ChannelSession, "[CHANNEL SESSION] [{}] New incoming session from: {}",
               incoming->remote_address());
  auto session_r = co_await incoming->accept();
  if (!session_r) {
    MCE_LOG_ERROR(Category::ChannelSession,
                  "[CHANNEL SESSION] [{}] Error accepting incoming session: {}",
                  session_r.message());
    co_return;
  }
  std::shared_ptr<transport::Session> session = std::move(*session_r);
  incoming.reset();
  std::string end_uuid = relay::identify_end(session->peer_identity());
  MCE_LOG_INFO(Category::ChannelSession,
               "[CHANNEL SESSION] [{}] New connection from: {} (end UUID: {})",
               session->remote_address(), end_uuid);
  auto control = co_await session->open_bi();
  if (!control) {
    MCE_LOG_ERROR(Category::BaseWebtransport,
                  "[BASE WEBTRANSPORT] [{}] Error opening bidirectional stream: {}",
                  control.message());
    co_return;
  }
  MCE_LOG_INFO(Category::BaseWebtransport,
               "[BASE WEBTRANSPORT] [{}] Control Channel established, send_stream_id: {}, "
               "recv_stream_id: {}",
               control->send->id(), control->recv->id());
  if (!g_channels) {
    std::string hello = "HELLO " + end_uuid + "\n";
    (void)co_await control->send->write_all(
        std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));
  }
  asio::co_spawn(ex, accept_bi_streams(session), asio::detached);

  std::vector<std::uint8_t> buf(65536);
  std::string pending;
  for (;;) {
    auto n = co_await control->recv->read_some(buf);
    if (!n) {
      MCE_LOG_ERROR(Category::BaseWebtransport,
                    "[BASE WEBTRANSPORT] [{}] Error reading from client: {}", n.message());
      break;
    }
    if (*n == 0) {
      MCE_LOG_INFO(Category::BaseWebtransport,
                   "[BASE WEBTRANSPORT] [{}] Client closed the connection");
      break;
    }
    MCE_LOG_DEBUG(Category::BaseWebtransport,
                  "[BASE WEBTRANSPORT] [{}] Received {} bytes from client", *n);
    if (!g_channels) continue;
    pending.append(reinterpret_cast<const char*>(buf.data()), *n);
    std::size_t end;
    while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
      std::string message = pending.substr(0, end + 4);
      pending.erase(0, end + 4);
      co_await answer_control(*session, *control->send, message);
    }
  }
  MCE_LOG_INFO(Category::BaseWebtransport,
               "[BASE WEBTRANSPORT] [{}] Ending handle_connection for connection: {}",
               session->connection_id());
}

asio::awaitable<void> accept_loop(webtransport::Server& server) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto incoming = co_await server.accept();
    if (!incoming) co_return;
    asio::co_spawn(ex, handle_connection(std::move(*incoming)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string cert, key, ca;
  int port = 0;
  int setup_timeout_ms = 0;
  int idle_timeout_ms = 0;
  std::size_t loops = 1;
  webtransport::AdmissionLimits limits;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--cert")
      cert = next();
    else if (a == "--key")
      key = next();
    else if (a == "--ca")
      ca = next();
    else if (a == "--port")
      port = std::stoi(next());
    else if (a == "--setup-timeout-ms")
      setup_timeout_ms = std::stoi(next());
    else if (a == "--idle-timeout-ms")
      idle_timeout_ms = std::stoi(next());
    else if (a == "--max-ends")
      limits.max_ends = std::stoul(next());
    else if (a == "--max-pending")
      limits.max_pending_sessions = std::stoul(next());
    else if (a == "--retry-above")
      limits.retry_above_per_second = static_cast<std::uint32_t>(std::stoul(next()));
    else if (a == "--retry-above-per-source")
      limits.retry_above_per_source_per_second = static_cast<std::uint32_t>(std::stoul(next()));
    else if (a == "--retry-above-half-open")
      limits.retry_above_half_open = static_cast<std::uint32_t>(std::stoul(next()));
    else if (a == "--max-handshakes-per-turn")
      limits.max_handshakes_per_turn = static_cast<std::uint32_t>(std::stoul(next()));
    else if (a == "--handshake-timeout-ms")
      limits.handshake_timeout = std::chrono::milliseconds(std::stoul(next()));
    else if (a == "--loops")
      loops = std::stoul(next());
    else if (a == "--channels")
      g_channels = true;
    else if (a == "--debug") {
      log::set_threshold(Category::BaseWebtransport, 1);
      log::set_threshold(Category::ChannelSession, 1);
    } else {
      std::cerr << "unknown option " << a << "\n";
      return 2;
    }
  }
  auto config = webtransport::make_server_config_from_pem(
      read_file(cert), read_file(key), read_file(ca), static_cast<std::uint16_t>(port));
  if (!config) {
    std::cerr << "Error: " << config.message() << "\n";
    return 1;
  }
  if (setup_timeout_ms)
    config->quic.session_setup_timeout = std::chrono::milliseconds(setup_timeout_ms);
  if (idle_timeout_ms) config->quic.idle_timeout = std::chrono::milliseconds(idle_timeout_ms);
  config->limits = limits;
  // Loop 0 runs on the main thread, the others on threads of their own.
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<asio::io_context*> loop_ptrs;
  for (std::size_t i = 0; i < std::max<std::size_t>(loops, 1); ++i) {
    ios.push_back(std::make_unique<asio::io_context>());
    loop_ptrs.push_back(ios.back().get());
  }
  auto servers = webtransport::Server::create_group(loop_ptrs, std::move(*config));
  if (!servers) {
    std::cerr << "Error: " << servers.message() << "\n";
    return 1;
  }
  std::printf("READY %u\n", (*servers)[0]->port());
  std::fflush(stdout);
  for (std::size_t i = 0; i < ios.size(); ++i) {
    asio::co_spawn(*ios[i], accept_loop(*(*servers)[i]), asio::detached);
  }
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < ios.size(); ++i) {
    threads.emplace_back([io = ios[i].get()] {
      auto guard = asio::make_work_guard(*io);
      io->run();
    });
  }
  asio::signal_set signals(*ios[0], SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code&, int) {
    for (auto& io : ios) io->stop();
  });
  ios[0]->run();
  for (auto& t : threads) t.join();
  return 0;
}
