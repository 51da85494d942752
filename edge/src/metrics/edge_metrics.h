#pragma once
// Every metric the edge exports, in one place: names, help texts and label values live here, and
// the code that counts an event does so with one line, e.g.
//
//   mce::metrics::edge().channels_opened.inc();
//   mce::metrics::edge().channels_refused[mce::metrics::ChannelRefusal::PeerNotConnected].inc();
//
// The object is constant-initialised static storage, so counting works from the first instruction
// of the process on, costs a relaxed atomic add, and never takes a lock. What is counted per
// datagram or per relayed byte goes to the counting loop's own shard instead (loop(), below):
//
//   mce::metrics::loop().udp_datagrams_sent.inc(n);
//
// render_edge_metrics() reads everything for a scrape, the shards added up.
//
// Adding a metric: a member here, its rendering in edge_metrics.cpp, a line in docs/monitoring.md's
// list.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "metrics/metric_types.h"

namespace mce::metrics {

inline constexpr std::string_view kPrefix = "mossyconduit_edge_";

enum class Direction : std::uint8_t { InitiatorToResponder, ResponderToInitiator };

// Why an open request was not turned into a channel.
enum class ChannelRefusal : std::uint8_t {
  InvalidRequest,    // malformed channel UUID or missing instance id
  NotAuthorized,     // no such authorization, or the sender is not its initiator end
  PeerNotConnected,  // the responder end is not connected
  Internal,          // the edge could not set the channel up (e.g. no random instance id)
  EndOverLimit,      // the initiator end is over its open-request rate or pending-session bound
};

// Why a connection did not become an admitted end.
enum class HandshakeFailure : std::uint8_t {
  Tls,               // the TLS handshake failed (certificate refused, protocol error)
  HandshakeTimeout,  // the QUIC/TLS handshake did not finish in time
  SessionTimeout,    // handshake done, but no WebTransport session within the set-up time
  Closed,            // closed by the peer, idle, or a QUIC or HTTP/3 error before the session
};

// Connections the edge turned away because a limit was reached.
enum class ConnectionLimit : std::uint8_t { Ends, PendingSessions };

// A bound on what one end can make the edge hold, reached.
enum class EndLimit : std::uint8_t {
  ControlQueue,          // its outgoing control queue was full: the end was closed
  ControlWriteDeadline,  // a control message to it waited too long: the end was closed
  OpenResponseWaits,     // an open response of it was dropped: too many wait for their stream
  ConnectionsPerEnd,     // its oldest connection was closed for a newer one
  RequestHeaderBytes,    // a connection buffered too many request header bytes: it was closed
};

// The Authorization Manager's endpoints, told apart by the request's URL (am_endpoint_of).
enum class AmEndpoint : std::uint8_t {
  Registration,
  RegistrationCheck,
  CertificateRenewal,
  Token,
  EdgeList,
  ChannelAuthorizations,
  SessionLog,
  Other,
};
inline constexpr std::size_t kAmEndpoints = 8;

enum class AmOutcome : std::uint8_t { Success, HttpError, TransportError };
inline constexpr std::size_t kAmOutcomes = 3;

// What finally became of a session-log record; each record is counted once, when it leaves the
// backlog. Dropped: lost to the size bound or unreadable on disk. DeadLetter: moved to the
// dead-letter file after repeated server errors. Records still waiting are the backlog gauges.
enum class SessionLogOutcome : std::uint8_t { Delivered, Dropped, DeadLetter };

// Where a waiting session-log record is kept: the spool file, or memory while the spool cannot be
// used (lost if the process ends).
enum class BacklogPlace : std::uint8_t { Spool, Memory };

// Datagrams the edge did not send or process.
enum class UdpDrop : std::uint8_t {
  SendFailed,         // the socket refused the datagram
  SendBufferFull,     // the rest of a batch when the send buffer filled up
  Rejected,           // a received datagram QUIC could not use (malformed, unknown connection)
  HandshakeBudget,    // an Initial beyond the handshakes one receive-loop turn may start
  HandoverQueueFull,  // for another network loop, whose queue of handed datagrams was full
};

// Upper bounds in seconds: from a local Authorization Manager to the 60 s request time-out.
inline constexpr std::array<double, 13> kAmLatencyBounds = {
    0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0, 30.0, 60.0};
using AmLatencyHistogram = Histogram<kAmLatencyBounds.size()>;

struct AmRequests {
  std::array<std::array<Counter, kAmOutcomes>, kAmEndpoints> count{};
  std::array<AmLatencyHistogram, kAmEndpoints> latency;

  constexpr AmRequests() : latency(make_latency()) {}
  // One finished request: counted by outcome, its duration observed.
  void record(AmEndpoint endpoint, AmOutcome outcome, double seconds) noexcept {
    const auto e = static_cast<std::size_t>(endpoint);
    count[e][static_cast<std::size_t>(outcome)].inc();
    latency[e].observe(seconds);
  }

 private:
  template <std::size_t... I>
  static constexpr std::array<AmLatencyHistogram, kAmEndpoints> make_latency_impl(
      std::index_sequence<I...>) {
    return {{AmLatencyHistogram((static_cast<void>(I), kAmLatencyBounds))...}};
  }
  static constexpr std::array<AmLatencyHistogram, kAmEndpoints> make_latency() {
    return make_latency_impl(std::make_index_sequence<kAmEndpoints>{});
  }
};

struct EdgeMetrics {
  // Channels.
  Counter channels_opened;
  // Established channels whose two ends' connections sit on different network loops (their bytes
  // cross between loops through a ring per direction).
  Counter relay_channels_cross_loop;
  Labeled<Counter, ChannelRefusal, 5> channels_refused{
      "reason",
      {"invalid_request", "not_authorized", "peer_not_connected", "internal", "end_over_limit"}};

  // Connections.
  Counter handshakes_completed;
  Labeled<Counter, HandshakeFailure, 4> handshakes_failed{
      "reason", {"tls", "handshake_timeout", "session_timeout", "closed"}};
  Labeled<Counter, ConnectionLimit, 2> connections_refused{"limit", {"ends", "pending_sessions"}};
  Labeled<Counter, EndLimit, 5> end_limit_hits{
      "limit",
      {"control_queue", "control_write_deadline", "open_response_waits", "connections_per_end",
       "request_header_bytes"}};
  Counter log_lines_suppressed;  // diagnostic lines an end's control messages caused, not written
  Gauge quic_connections;        // connections the server holds, handshaking ones included
  Counter address_validations;   // Retry packets sent to new ends
  Counter sessions_resumed;      // TLS handshakes that resumed from a session ticket

  // The Authorization Manager.
  AmRequests am_requests;
  Labeled<Counter, SessionLogOutcome, 3> session_log_records{
      "outcome", {"delivered", "dropped", "dead_letter"}};
  Labeled<Gauge, BacklogPlace, 2> session_log_backlog_records{"place", {"spool", "memory"}};
  Labeled<Gauge, BacklogPlace, 2> session_log_backlog_bytes{"place", {"spool", "memory"}};
  Gauge session_log_backlog_max_bytes;  // the backlog's size bound (0: no delivery yet)
  Gauge session_log_dead_letter_bytes;  // size of the dead-letter file now

  // The edge's own state, for alerts and for readiness. Times are Unix seconds; 0 means not known
  // (yet). These are gauges, which count even in the reference build without metrics, as
  // readiness depends on them.
  Gauge certificate_expiry_time;      // notAfter of the edge's certificate
  Gauge authorizations_refresh_time;  // last successful fetch of the channel authorizations
  Gauge authorizations_refresh_period_seconds;  // how often they are fetched
  Gauge authorizations_loaded;                  // channel authorizations in use
  Gauge authorizations_from_cache;              // 1 while the last fetch failed: serving older ones
  Gauge registered;  // 1 once a registration record was found (not exported)
  Gauge listening;   // 1 once the QUIC socket is bound (not exported)
};

// The edge's metrics.
EdgeMetrics& edge() noexcept;

// The counters bumped per datagram or per relayed chunk. A shared atomic there would be a locked
// add on every packet, and with several loops a cache line they fight over; so each thread that
// counts them (a network loop) has its own shard of them, owned and written by that thread alone,
// and a scrape adds the shards up.
template <typename C>
struct LoopCountersOf {
  Labeled<C, Direction, 2> relayed_bytes{"direction",
                                         {"initiator_to_responder", "responder_to_initiator"}};
  C udp_datagrams_received;
  C udp_datagrams_sent;
  Labeled<C, UdpDrop, 5> udp_datagrams_dropped{
      "reason",
      {"send_failed", "send_buffer_full", "rejected", "handshake_budget", "handover_queue_full"}};
  // Datagrams read by one network loop for a connection ID of another's, passed on to that loop.
  C udp_datagrams_handed_over;
  // How the datagrams move: calls to the kernel (a GRO or GSO batch is one call), turns of the
  // receive loop and the turns that ended on the read budget with more queued, and the short
  // datagrams (ACK-only packets and other small control packets) among those counted above. Per
  // byte relayed they say what a peer's stack costs the loop beside its payload.
  C udp_receive_calls;
  C udp_receive_turns;
  C udp_receive_turns_budget_spent;
  C udp_send_calls;
  C udp_short_datagrams_received;
  C udp_short_datagrams_sent;
  // ECN-capable datagrams read while the receive queue was backed up, taken as marked
  // "congestion experienced" so their senders slow down before the kernel drops.
  C udp_congestion_marks;
};
using LoopMetrics = LoopCountersOf<LoopCounter>;
using LoopTotals = LoopCountersOf<CounterTotal>;

// The calling thread's shard. Count into it only what the calling thread does itself; never keep
// the reference for another thread.
LoopMetrics& loop() noexcept;
// Every shard added up, those of threads that have ended included. Safe from any thread.
LoopTotals loop_totals();

// Which endpoint a request URL addresses (by the path the edge's requests use).
AmEndpoint am_endpoint_of(std::string_view method, std::string_view url) noexcept;

// Remembers the calling thread as network loop `index` (below 64), whose CPU time is exported as
// that loop's busy time. Called once by each thread that runs a loop. With one loop the series has
// no label, as it always had; with more, each carries loop="<index>".
void set_network_loop_thread(std::size_t index = 0) noexcept;

// The relay's registries, counted at scrape time on the network loop that owns them.
struct RelayCounts {
  std::uint64_t connected_ends = 0;
  std::uint64_t active_sessions = 0;
};

// The whole exposition: the metrics above, the relay's counts (left out when absent), the network
// loop's busy time, the process's resident memory, CPU time, open files and start time, and the
// build version.
std::string render_edge_metrics(std::string_view version,
                                const std::optional<RelayCounts>& relay_counts);

}  // namespace mce::metrics
