// The relay's control conversation, structure-aware: three ends connect over the in-memory
// transport and send any sequence of control messages (well-formed, half-formed or raw bytes),
// open data streams, finish their control streams and disconnect, in any order. After every step,
// once every task that can run has run, the relay's state must hold:
//   - every session belongs to the ends its channel authorization names, both still connected;
//   - no stream pair serves two sessions (or two sides of one), and none stays parked once used;
//   - a session is established ("Start") at most once and ended ("End") at most once, and the
//     session list holds exactly the sessions opened and not yet removed;
//   - the registry of connected ends counts exactly the ends whose control stream is open.

#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "memory_transport.h"
#include "relay/connection.h"
#include "relay/control_messages.h"
#include "relay/spawn.h"

using namespace mce;
using namespace mce::relay;

namespace {

constexpr const char* kEnds[] = {"end-a", "end-b", "end-c"};
constexpr std::size_t kEndCount = 3;
constexpr const char* kChannels[] = {"ch-ab", "ch-ba", "ch-cb", "ch-aa", "ch-none"};

const std::vector<ChannelAuthorization>& authorizations() {
  static const std::vector<ChannelAuthorization> list = {
      {"ch-ab", "end-a", "end-b", 6, 443},
      {"ch-ba", "end-b", "end-a", 17, std::nullopt},
      {"ch-cb", "end-c", "end-b", 6, 22},
      {"ch-aa", "end-a", "end-a", 6, 80},
  };
  return list;
}

transport::PeerIdentity identity_of(std::size_t end) {
  return {.has_certificate = true, .has_subject_alt_name = true, .dns_names = {kEnds[end]}};
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// One end as the conversation drives it.
struct End {
  bool connected = false;
  bool control_open = false;
  test::MemoryConnection conn;
  transport::BidiStream control;
  std::string pending;
  std::vector<std::string> inbox;
  std::vector<std::string> instance_ids = {"i-0", "i-1"};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> data_streams;
  std::vector<transport::BidiStream> held;  // the end's halves of its data streams
};

asio::awaitable<void> read_control(std::shared_ptr<End> end, transport::RecvStream* recv) {
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    auto n = co_await recv->read_some(buf);
    if (!n || *n == 0) co_return;
    end->pending.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    for (auto pos = end->pending.find("\r\n\r\n"); pos != std::string::npos;
         pos = end->pending.find("\r\n\r\n")) {
      std::string message = end->pending.substr(0, pos + 4);
      end->pending.erase(0, pos + 4);
      if (auto id = get_header_value(message, "Channel-Instance-Id")) {
        end->instance_ids.push_back(*id);
      }
      end->inbox.push_back(std::move(message));
    }
  }
}

class Conversation {
 public:
  Conversation() {
    relay_.stream_pair_wait = std::chrono::milliseconds(0);
    relay_.channel_mapper.update_authorizations(authorizations());
    relay_.session_log = [this](std::string_view event, const ChannelSession& s) {
      const std::string key = text_or_empty(s.responder_instance_id);
      if (event == "Start") FUZZ_CHECK(started_.insert(key).second);
      if (event == "End") FUZZ_CHECK(ended_.insert(key).second);
    };
    for (auto& e : ends_) e = std::make_shared<End>();
  }

  ~Conversation() {
    for (auto& e : ends_) {
      if (e->connected) e->conn.edge->close();
    }
    drain();
  }

  void step(FuzzedDataProvider& in) {
    const std::size_t who = in.ConsumeIntegralInRange<std::size_t>(0, kEndCount - 1);
    End& end = *ends_[who];
    switch (in.ConsumeIntegralInRange(0, 9)) {
      case 0:
        connect(who);
        break;
      case 1:
        send(end, build_open_request(pick(in, kChannels), pick_instance(in, end)));
        break;
      case 2:
        send(end, build_close_request(pick(in, kChannels), pick_instance(in, end)));
        break;
      case 3:
        open_data_stream(end);
        break;
      case 4: {
        std::string send_id = "0", recv_id = "0";
        if (!end.data_streams.empty() && in.ConsumeBool()) {
          const auto& s = end.data_streams[in.ConsumeIntegralInRange<std::size_t>(
              0, end.data_streams.size() - 1)];
          send_id = std::to_string(s.first);
          recv_id = std::to_string(s.second);
        } else {
          send_id = std::to_string(in.ConsumeIntegralInRange(0, 12));
          recv_id = std::to_string(in.ConsumeIntegralInRange(0, 12));
        }
        const int status = in.ConsumeBool() ? 200 : in.ConsumeIntegralInRange(0, 999);
        send(end, build_open_response(pick_instance(in, end), send_id, recv_id, status));
        break;
      }
      case 5: {
        std::string answer = build_close_response(pick_instance(in, end));
        if (in.ConsumeBool()) answer.replace(answer.find("200"), 3, "500");
        send(end, answer);
        break;
      }
      case 6:
        send(end, in.ConsumeRandomLengthString(512) + "\r\n\r\n");
        break;
      case 7:
        if (end.connected) {
          end.conn.edge->close();
          end.connected = false;
          end.control_open = false;
        }
        break;
      case 8:
        if (end.control_open) {
          run([](End& e) -> asio::awaitable<void> {
            (void)co_await e.control.send->finish();
          }(end));
          end.control_open = false;
        }
        break;
      case 9: {
        // Data on one of the end's streams: the relay copies it or ignores it, never mixes
        // sessions.
        if (!end.held.empty()) {
          auto& s = end.held[in.ConsumeIntegralInRange<std::size_t>(0, end.held.size() - 1)];
          std::string bytes = in.ConsumeRandomLengthString(64);
          run([](transport::SendStream& send, std::string b) -> asio::awaitable<void> {
            (void)co_await send.write_all(bytes_of(b));
          }(*s.send, std::move(bytes)));
        }
        break;
      }
    }
    drain();
    check();
  }

 private:
  template <std::size_t N>
  static std::string pick(FuzzedDataProvider& in, const char* const (&from)[N]) {
    return from[in.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
  }
  static std::string pick_instance(FuzzedDataProvider& in, const End& end) {
    return end.instance_ids[in.ConsumeIntegralInRange<std::size_t>(0, end.instance_ids.size() - 1)];
  }

  void connect(std::size_t who) {
    auto& end = ends_[who];
    if (end->connected) return;
    auto fresh = std::make_shared<End>();
    fresh->instance_ids = end->instance_ids;
    end = fresh;
    end->conn = test::make_memory_connection(io_.get_executor(), next_connection_id_++);
    end->conn.edge->set_peer_identity(identity_of(who));
    spawn_detached(
        io_.get_executor(),
        handle_incoming_session(std::make_shared<test::MemoryIncoming>(end->conn.edge), relay_));
    auto control = run(end->conn.end->accept_bi());
    if (!control) return;
    end->control = std::move(control.value());
    end->connected = true;
    end->control_open = true;
    spawn_detached(io_.get_executor(), read_control(end, end->control.recv.get()));
  }

  void send(End& end, std::string message) {
    if (!end.control_open) return;
    run([](End& e, std::string m) -> asio::awaitable<void> {
      (void)co_await e.control.send->write_all(bytes_of(m));
    }(end, std::move(message)));
  }

  void open_data_stream(End& end) {
    if (!end.connected) return;
    auto opened = run(end.conn.end->open_bi());
    if (!opened) return;
    end.data_streams.emplace_back(opened.value().send->id(), opened.value().recv->id());
    end.held.push_back(std::move(opened.value()));
  }

  // Runs every task that can run now (timers that are due included) until none is left.
  void drain() {
    for (int idle = 0; idle < 3;) {
      io_.restart();
      idle = io_.poll() == 0 ? idle + 1 : 0;
    }
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    std::optional<T> out;
    run([](asio::awaitable<T> t, std::optional<T>& o) -> asio::awaitable<void> {
      o.emplace(co_await std::move(t));
    }(std::move(task), out));
    FUZZ_CHECK(out.has_value());
    return std::move(*out);
  }
  void run(asio::awaitable<void> task) {
    bool done = false;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e) {
      FUZZ_CHECK(!e);
      done = true;
    });
    drain();
    FUZZ_CHECK(done);
  }

  void check() {
    std::set<std::string> registered;
    {
      auto ends = run(relay_.connected_ends->lock());
      for (const auto& [uuid, entry] : *ends) registered.insert(uuid);
    }
    std::set<std::string> expected_registered;
    for (std::size_t i = 0; i < kEndCount; ++i) {
      if (ends_[i]->connected && ends_[i]->control_open) expected_registered.insert(kEnds[i]);
    }
    FUZZ_CHECK(registered == expected_registered);
    FUZZ_CHECK(run(relay_.connected_ends->end_count()) == registered.size());

    std::set<const void*> pairs_in_sessions;
    std::set<std::string> responder_ids;
    std::size_t listed = 0;
    {
      auto sessions = run(relay_.session_list->lock());
      for (const ChannelSession& s : *sessions) {
        ++listed;
        const auto authorization =
            relay_.channel_mapper.get_channel_authorization_by_uuid(text_or_empty(s.channel_uuid));
        FUZZ_CHECK(authorization.has_value());
        FUZZ_CHECK(s.initiator_end_uuid == authorization->initiator_end_uuid);
        FUZZ_CHECK(s.responder_end_uuid == authorization->responder_end_uuid);
        FUZZ_CHECK(registered.count(text_or_empty(s.initiator_end_uuid)) == 1);
        FUZZ_CHECK(registered.count(text_or_empty(s.responder_end_uuid)) == 1);
        FUZZ_CHECK(responder_ids.insert(text_or_empty(s.responder_instance_id)).second);
        for (const auto* pair : {&s.initiator_streams, &s.responder_streams}) {
          if (*pair) FUZZ_CHECK(pairs_in_sessions.insert((*pair)->send.get()).second);
        }
        // Established sessions have been announced, and only those.
        const bool established = s.initiator_streams && s.responder_streams;
        FUZZ_CHECK(established == (started_.count(text_or_empty(s.responder_instance_id)) == 1));
        FUZZ_CHECK(ended_.count(text_or_empty(s.responder_instance_id)) == 0);
      }
    }
    FUZZ_CHECK(run(relay_.session_list->session_count()) == listed);
    {
      auto parked = run(relay_.pending_stream_pairs->lock());
      parked->for_each([&](const StreamPair& pair) {
        FUZZ_CHECK(pairs_in_sessions.count(pair.send.get()) == 0);
      });
    }
  }

  asio::io_context io_;
  RelayObjects relay_;
  std::shared_ptr<End> ends_[kEndCount];
  std::uint64_t next_connection_id_ = 1;
  std::set<std::string> started_, ended_;
};

}  // namespace

// Every conversation sets the relay's channel authorizations, which the relay announces on
// standard output, a line each: 10 million executions wrote gigabytes of them into the run's log.
// libFuzzer reports on standard error, which stays.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const int null = ::open("/dev/null", O_WRONLY);
  if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) std::abort();
  ::close(null);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::silence_edge_log();
  FuzzedDataProvider in(data, size);
  Conversation conversation;
  for (int steps = 0; steps < 48 && in.remaining_bytes() > 0; ++steps) conversation.step(in);
  return 0;
}
