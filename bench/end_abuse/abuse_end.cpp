// An end for bench/end_abuse.py, on the project's own client stack (whose streams return flow
// control credit only as they are read, so an end that does not read really stalls the edge's
// writes to it):
//
//   end_abuse_end --port P --cert F --key F --ca F --seconds N (--read | --no-read)
//                 [--connections C]
//
// For N seconds it sends the edge control messages as fast as the edge takes them: close
// requests for channels that do not exist (each answered with a 404 by the edge) alternating with
// packets that are no control message at all. With --read it reads its control stream like any
// end and takes the answers to one batch before it sends the next; with --no-read it never reads.
// When the edge closes the connection it connects again and goes on (with --connections C, until
// its C-th connection is up: the edge has closed C - 1 of them). Prints "CONNECTIONS <n>
// MESSAGES <m>" at the end.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "relay/control_messages.h"
#include "webtransport/client.h"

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

// Reads the edge's answers on the control stream and counts them.
struct Answers {
  std::uint64_t count = 0;
  std::string tail;  // an answer's start, cut off at the end of a read
};

asio::awaitable<void> read_answers(std::shared_ptr<transport::BidiStream> control,
                                   std::shared_ptr<Answers> answers) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto n = co_await control->recv->read_some(buf);
    if (!n || *n == 0) co_return;
    answers->tail.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    for (auto pos = answers->tail.find("\r\n\r\n"); pos != std::string::npos;
         pos = answers->tail.find("\r\n\r\n")) {
      ++answers->count;
      answers->tail.erase(0, pos + 4);
    }
  }
}

asio::awaitable<void> run(asio::io_context& io, bool read, Clock::time_point until,
                          std::uint64_t max_connections, std::uint64_t& connections,
                          std::uint64_t& messages) {
  webtransport::ClientConfig config;
  config.host = "127.0.0.1";
  config.port = static_cast<std::uint16_t>(std::stoi(arg("port")));
  auto tls = webtransport::make_client_tls_from_pem(read_file(arg("cert")), read_file(arg("key")),
                                                    read_file(arg("ca")), "localhost");
  if (!tls) throw std::runtime_error(tls.message());
  config.tls = *tls;
  // One write: 50 close requests for unknown channels and 50 packets that are nothing.
  std::string batch;
  for (int i = 0; i < 50; ++i) {
    batch += relay::build_close_request("no-such-channel", "i-" + std::to_string(i));
    batch += "JUNK " + std::to_string(i) + "\r\n\r\n";
  }
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(batch.data()),
                                            batch.size());
  while (Clock::now() < until) {
    auto client = co_await webtransport::Client::connect(io, config);
    if (!client) {
      asio::steady_timer pause(io, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    ++connections;
    if (max_connections != 0 && connections >= max_connections) {
      co_await (*client)->close(std::chrono::milliseconds(50));
      break;
    }
    auto accepted = co_await (*client)->session()->accept_bi();
    if (!accepted) continue;
    auto control = std::make_shared<transport::BidiStream>(std::move(*accepted));
    auto answers = std::make_shared<Answers>();
    if (read) asio::co_spawn(io, read_answers(control, answers), asio::detached);
    std::uint64_t asked = 0;
    asio::steady_timer pause(io);
    while (Clock::now() < until) {
      auto written = co_await control->send->write_all(bytes);
      if (!written) break;
      messages += 100;
      asked += 50;
      // A well-behaved end takes its answers before it asks again.
      while (read && answers->count < asked && Clock::now() < until) {
        pause.expires_after(std::chrono::microseconds(200));
        co_await pause.async_wait(asio::use_awaitable);
      }
    }
    control->send.reset();
    control->recv.reset();
    co_await (*client)->close(std::chrono::milliseconds(50));
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool read = false;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "--read" || name == "--no-read") {
      read = name == "--read";
    } else if (name.starts_with("--") && i + 1 < argc) {
      args[name.substr(2)] = argv[++i];
    } else {
      std::fprintf(stderr, "end_abuse_end: bad option %s\n", name.c_str());
      return 2;
    }
  }
  std::uint64_t connections = 0, messages = 0;
  try {
    asio::io_context io;
    const auto until = Clock::now() + std::chrono::seconds(std::stoi(arg("seconds")));
    const std::uint64_t max_connections =
        args.contains("connections") ? std::stoull(args["connections"]) : 0;
    asio::co_spawn(io, run(io, read, until, max_connections, connections, messages),
                   [&](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);
                     io.stop();
                   });
    io.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "end_abuse_end: %s\n", e.what());
    return 1;
  }
  std::printf("CONNECTIONS %llu MESSAGES %llu\n", static_cast<unsigned long long>(connections),
              static_cast<unsigned long long>(messages));
  return 0;
}
