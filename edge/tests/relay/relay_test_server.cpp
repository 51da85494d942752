// The relay over real QUIC for system tests, without the Authorization Manager around it: a
// WebTransport server whose connections are handled by the relay exactly as the edge handles
// them, with the channel authorizations read from a JSON file.
//
//   relay_test_server --cert F --key F --ca F --authorizations F [--port N] [--debug]
//                     [--stream-pair-wait-ms N] [--settings F] [--loops N]
//
// --loops: network loops, each a thread with its own server on the port, as the edge's
// NetworkLoops (default 1).
// --settings: a mossyconduit-edge.yaml whose EndLimits section (the bounds per end) applies as it
// does in the edge.
//
// Prints "READY <port>" once listening and one "SESSION-LOG <event> <channel> <initiator to
// responder bytes> <responder to initiator bytes>" line per session-log record. SIGTERM ends it.

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "common/network_loops.h"
#include "debug_logging/debug_logging.h"
#include "relay/connection.h"
#include "relay/spawn.h"
#include "relay_services/edge_settings.h"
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

std::vector<ChannelAuthorization> read_authorizations(const std::string& path) {
  std::vector<ChannelAuthorization> out;
  for (const auto& j : nlohmann::json::parse(read_file(path))) {
    ChannelAuthorization a;
    a.channel_uuid = j.at("channel_uuid");
    a.initiator_end_uuid = j.at("initiator_end_uuid");
    a.responder_end_uuid = j.at("responder_end_uuid");
    a.protocol = j.at("protocol");
    if (j.contains("destination_port") && !j["destination_port"].is_null()) {
      a.destination_port = j["destination_port"].get<std::uint16_t>();
    }
    out.push_back(a);
  }
  return out;
}

asio::awaitable<void> accept_loop(webtransport::Server& server, relay::RelayObjects relay) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto incoming = co_await server.accept();
    if (!incoming) co_return;
    relay::spawn_detached(ex, relay::handle_incoming_session(std::move(*incoming), relay));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string cert, key, ca, authorizations;
  int port = 0;
  int wait_ms = 0;
  std::size_t loop_count = 1;
  std::string settings_file;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--cert") {
      cert = next();
    } else if (a == "--key") {
      key = next();
    } else if (a == "--ca") {
      ca = next();
    } else if (a == "--authorizations") {
      authorizations = next();
    } else if (a == "--port") {
      port = std::stoi(next());
    } else if (a == "--stream-pair-wait-ms") {
      wait_ms = std::stoi(next());
    } else if (a == "--loops") {
      loop_count = static_cast<std::size_t>(std::stoul(next()));
      if (loop_count < 1 || loop_count > kMaxNetworkLoops) {
        std::cerr << "--loops: 1 to " << kMaxNetworkLoops << "\n";
        return 2;
      }
    } else if (a == "--settings") {
      settings_file = next();
    } else if (a == "--debug") {
      log::set_threshold(Category::BaseWebtransport, 1);
      log::set_threshold(Category::ChannelSession, 1);
      log::set_threshold(Category::PacketHandler, 1);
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
  const services::EdgeSettings settings = settings_file.empty()
                                              ? services::EdgeSettings{}
                                              : services::load_edge_settings(settings_file);
  config->quic.max_request_header_bytes = settings.request_header_bytes;
  asio::io_context io;
  NetworkLoops loops(io, loop_count, [](std::size_t index) { name_network_loop_thread(index); });
  auto servers = webtransport::Server::create_group(loops.contexts(), std::move(*config));
  if (!servers) {
    std::cerr << "Error: " << servers.message() << "\n";
    return 1;
  }

  relay::RelayObjects relay;
  relay.end_admission = std::make_shared<relay::EndAdmission>(settings.end_limits);
  relay.handshake_log = relay::InputLog::create_for_handshakes(
      io.get_executor(), settings.end_limits.handshake_log_lines_per_second);
  relay.channel_mapper.update_authorizations(read_authorizations(authorizations));
  if (wait_ms) relay.stream_pair_wait = std::chrono::milliseconds(wait_ms);
  relay.session_log = [](std::string_view event, const relay::ChannelSession& s) {
    log::log_with_timestamp(fmt::format(
        "SESSION-LOG {} {} {} {}", event, relay::text_or_empty(s.channel_uuid),
        s.initiator_to_responder_bytes->load(), s.responder_to_initiator_bytes->load()));
  };

  std::printf("READY %u\n", servers->front()->port());
  std::fflush(stdout);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code&, int) { io.stop(); });
  for (std::size_t i = 0; i < servers->size(); ++i) {
    asio::co_spawn(loops.loop(i), accept_loop(*(*servers)[i], relay), asio::detached);
  }
  io.run();
  // Every loop stands still before the servers go.
  loops.stop();
  return 0;
}
