// A WebTransport server for system tests: the per-connection steps an edge performs up to the
// relay (identification, control stream, accepting the end's streams), with the same log lines,
// and an echo on every stream the end opens.
//
//   wt_test_server --cert F --key F --ca F [--port N] [--debug] [--setup-timeout-ms N]
//                  [--idle-timeout-ms N]
//
// Prints "READY <port>" once listening. The control stream starts with "HELLO <end uuid>\n";
// bytes the end sends on it are counted and logged. Every stream the end opens is echoed back
// and finished when the end finishes it.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "debug_logging/debug_logging.h"
#include "webtransport/end_identity.h"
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
  std::string end_uuid = webtransport::identify_end(session->peer_certificates());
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
  std::string hello = "HELLO " + end_uuid + "\n";
  (void)co_await control->send->write_all(
      std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));
  asio::co_spawn(ex, accept_bi_streams(session), asio::detached);

  std::vector<std::uint8_t> buf(65536);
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
  asio::io_context io;
  auto server = webtransport::Server::create(io, std::move(*config));
  if (!server) {
    std::cerr << "Error: " << server.message() << "\n";
    return 1;
  }
  std::printf("READY %u\n", (*server)->port());
  std::fflush(stdout);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code&, int) { io.stop(); });
  asio::co_spawn(io, accept_loop(**server), asio::detached);
  io.run();
  return 0;
}
