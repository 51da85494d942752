/*
 * Keeps one process-wide metrics object and renders it, on request, as Prometheus-style text.
 * Other code gets the object through edge() and updates it in place, while each network loop
 * registers its own thread's CPU clock in two parallel atomic arrays. A render reads those
 * counters and gauges, the per-loop totals and the registered clocks, then asks the kernel for
 * process figures, and writes it all through one TextWriter. A figure that cannot be read is left
 * out of the text rather than shown as zero. A loop has to register from its own thread before its
 * busy time can appear.
 */
#include "metrics/edge_metrics.h"

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "metrics/text_format.h"

namespace mce::metrics {

namespace {

// constinit makes the compiler reject any initializer that would need to run at startup, so edge()
// can be used from another file's static initializers without depending on the order in which they
// run.
constinit EdgeMetrics g_edge;

// Each network loop's CPU clock; valid once set_network_loop_thread(index) ran.
constexpr std::size_t kMaxLoopClocks = 64;
// A separate flag marks each slot as filled because no clock id can serve as "empty": on Linux 0
// is CLOCK_REALTIME, so a zeroed slot read without this flag would report wall time as CPU time.
std::array<std::atomic<bool>, kMaxLoopClocks> g_loop_clock_set{};
std::array<std::atomic<clockid_t>, kMaxLoopClocks> g_loop_clock{};

std::string name(std::string_view suffix) {
  std::string n(kPrefix);
  n += suffix;
  return n;
}

// Serves both the loop threads' clocks and the process clock. Whole seconds and nanoseconds are
// joined into one number: tv_sec 3 with tv_nsec 250000000 gives 3.25. A clock that cannot be read
// gives nullopt, and callers then skip the sample.
std::optional<double> clock_seconds(clockid_t clock) {
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return std::nullopt;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::optional<double> resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  unsigned long long size = 0, resident = 0;
  // The first two fields of statm are total and resident size, both in pages. The total is read
  // just to get past it.
  if (!(statm >> size >> resident)) return std::nullopt;
  // Pages become bytes here: 2560 resident pages of 4096 bytes make 10485760.
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

std::optional<double> open_fds() {
  std::error_code ec;
  // The error_code overload reports an unreadable /proc through ec instead of throwing, so the
  // gauge is dropped and the render goes on.
  std::filesystem::directory_iterator it("/proc/self/fd", ec);
  if (ec) return std::nullopt;
  double n = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    ++n;
  }
  return n;
}

// Seconds since the epoch at which the process started: its start in clock ticks after boot
// (/proc/self/stat, field 22) plus the boot time (/proc/stat, btime).
std::optional<double> start_time() {
  std::ifstream stat_file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or ')', so fields can be
  // counted reliably only after the last ')'. For "7 (a) b) S 1" the search finds the one before
  // S.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skips the ')' and the space after it, so the first token read is field 3.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // Fields after the command name start at 3 (state); starttime is 22.
  for (int i = 3; i <= 22 && (fields >> field); ++i) {
    // Earlier fields are read and thrown away; each pass overwrites field, which holds the start
    // ticks once i reaches 22. Input that ends sooner leaves the loop and returns nullopt below.
    if (i != 22) continue;
    std::ifstream boot("/proc/stat");
    std::string key;
    // Stays negative when no btime key turns up, which the check after the scan takes as boot time
    // unknown.
    long long btime = -1;
    // Walks /proc/stat token by token, not line by line; the numbers on other lines are read as
    // keys too and simply don't match.
    while (boot >> key) {
      if (key == "btime") {
        boot >> btime;
        break;
      }
    }
    if (btime < 0) return std::nullopt;
    // With btime 1000, a field of 4550 and 100 ticks per second, the result is 1000 + 45.5 =
    // 1045.5.
    return static_cast<double>(btime) +
           std::stod(field) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return std::nullopt;
}

// Writes the family header and its sample together or not at all, so an unknown value leaves no
// header without a sample and no misleading 0.
void optional_gauge(TextWriter& w, std::string_view metric, std::string_view help,
                    std::optional<double> value) {
  if (!value) return;
  w.family(metric, help, "gauge");
  w.sample(metric, {}, *value);
}

}  // namespace

EdgeMetrics& edge() noexcept {
  return g_edge;
}

// Sorts a request into a fixed set of endpoints, which keeps ids and query strings in URLs from
// creating new label values. Matching is on the path's text, so scheme, host and any leading path
// don't matter; what matches nothing becomes Other.
AmEndpoint am_endpoint_of(std::string_view method, std::string_view url) noexcept {
  // The query has to go first, or the suffix tests would miss "/auth/token?x=1". Without a '?',
  // find returns npos and substr keeps the whole URL.
  url = url.substr(0, url.find('?'));
  const auto contains = [&](std::string_view part) { return url.find(part) != url.npos; };
  const auto ends_with = [&](std::string_view part) { return url.ends_with(part); };
  if (contains("/log/api/v1/mossyconduit/ingest")) return AmEndpoint::SessionLog;
  // Tested by containment, unlike the suffix tests below, since more path may follow; the trailing
  // slash keeps the bare registration path out of this branch.
  if (contains("/api/registration/edge/")) {
    // The method is looked at for this path alone: GET is a check, and any other method counts as
    // a renewal.
    return method == "GET" ? AmEndpoint::RegistrationCheck : AmEndpoint::CertificateRenewal;
  }
  if (ends_with("/api/registration/edge")) return AmEndpoint::Registration;
  if (ends_with("/api/channel-authorization")) return AmEndpoint::ChannelAuthorizations;
  if (ends_with("/api/edge")) return AmEndpoint::EdgeList;
  if (ends_with("/auth/token")) return AmEndpoint::Token;
  return AmEndpoint::Other;
}

// Must run on the loop's own thread, because the clock is taken from pthread_self(). An index of
// 64 or more, or a clock that cannot be obtained, leaves the loop out of the busy-time metric
// without any error.
void set_network_loop_thread(std::size_t index) noexcept {
  if (index >= kMaxLoopClocks) return;
  clockid_t clock{};
  if (pthread_getcpuclockid(pthread_self(), &clock) != 0) return;
  // The clock is stored before the flag. The release store pairs with the acquire load in
  // render_edge_metrics, so a renderer that sees the flag also sees this clock id.
  g_loop_clock[index].store(clock, std::memory_order_relaxed);
  g_loop_clock_set[index].store(true, std::memory_order_release);
}

std::string render_edge_metrics(std::string_view version,
                                const std::optional<RelayCounts>& relay_counts) {
  const EdgeMetrics& m = g_edge;
  TextWriter w;

  w.family(name("build_info"), "The running edge's version; the value is always 1.", "gauge");
  w.sample(name("build_info"), {{"version", version}}, std::uint64_t{1});

  // Without counts from the caller both families are omitted, so a scraper sees missing data and
  // not an edge with zero ends.
  if (relay_counts) {
    w.family(name("connected_ends"), "Ends connected now, each with its control stream.", "gauge");
    w.sample(name("connected_ends"), {}, relay_counts->connected_ends);
    w.family(name("active_sessions"), "Channel sessions open now.", "gauge");
    w.sample(name("active_sessions"), {}, relay_counts->active_sessions);
  }
  w.counter(name("channels_opened_total"),
            "Open requests the edge accepted and forwarded to the responder end.",
            m.channels_opened);
  w.counters(name("channels_refused_total"), "Open requests the edge refused, by reason.",
             m.channels_refused);
  w.counter(name("relay_channels_cross_loop_total"),
            "Channels established whose two ends' connections sit on different network loops.",
            m.relay_channels_cross_loop);
  // Taken once and reused for the UDP families further down, so the relayed bytes and datagram
  // figures of one render come from the same call.
  const LoopTotals loops = loop_totals();
  w.counters(name("relayed_bytes_total"), "Channel payload bytes relayed, by direction.",
             loops.relayed_bytes);

  w.counter(name("handshakes_completed_total"),
            "Connections admitted as ends: TLS done and WebTransport session set up.",
            m.handshakes_completed);
  w.counters(name("handshakes_failed_total"),
             "Connections that did not become an end, by the reason they failed.",
             m.handshakes_failed);
  w.counters(name("connections_refused_total"),
             "Connections turned away because a limit was reached, by limit.",
             m.connections_refused);
  w.counters(name("end_limit_hits_total"),
             "Times a bound on what one end can make the edge hold was reached, by bound.",
             m.end_limit_hits);
  w.counter(name("log_lines_suppressed_total"),
            "Diagnostic log lines an end's control messages caused beyond its per-second budget, "
            "not written.",
            m.log_lines_suppressed);
  w.gauge(name("quic_connections"),
          "QUIC connections the edge holds now, those still in their handshake included.",
          m.quic_connections);
  w.counter(name("address_validations_total"),
            "New ends asked to prove their address with a Retry round trip before their "
            "handshake (new connections arrived faster than the threshold).",
            m.address_validations);
  w.counter(name("tls_sessions_resumed_total"),
            "Ends admitted with a resumed TLS session (a session ticket from this edge process).",
            m.sessions_resumed);

  // Labels are paired with the counts purely by index, so their order has to follow AmEndpoint's
  // values. A reordered enum would still compile and put counts under the wrong label.
  static constexpr std::array<std::string_view, kAmEndpoints> kEndpoints = {
      "registration", "registration_check",     "certificate_renewal", "token",
      "edge_list",    "channel_authorizations", "session_log",         "other"};
  static constexpr std::array<std::string_view, kAmOutcomes> kOutcomes = {"success", "http_error",
                                                                          "transport_error"};
  const std::string requests = name("auth_manager_requests_total");
  w.family(requests,
           "Requests to the Authorization Manager, by endpoint and outcome (success: a 2xx "
           "answer; http_error: any other status; transport_error: no answer).",
           "counter");
  // Each endpoint and outcome pair is written, zeros included, so a series exists before its first
  // event and a rate over it can catch the step from 0 to 1.
  for (std::size_t e = 0; e < kAmEndpoints; ++e) {
    for (std::size_t o = 0; o < kAmOutcomes; ++o) {
      w.sample(requests, {{"endpoint", kEndpoints[e]}, {"outcome", kOutcomes[o]}},
               m.am_requests.count[e][o].value());
    }
  }
  const std::string latency = name("auth_manager_request_duration_seconds");
  w.family(latency, "Duration of Authorization Manager requests, by endpoint.", "histogram");
  for (std::size_t e = 0; e < kAmEndpoints; ++e) {
    w.histogram(latency, {{"endpoint", kEndpoints[e]}}, m.am_requests.latency[e]);
  }
  w.counters(name("session_log_records_total"),
             "Session-log records by what finally became of them, each counted once: delivered "
             "to the Authorization Manager, dropped (size bound reached, or unreadable on disk), "
             "or moved to the dead-letter file. Records still waiting are the backlog.",
             m.session_log_records);
  w.gauges(name("session_log_backlog_records"),
           "Session-log records waiting for delivery, by where they wait: the spool file, or "
           "memory while the spool cannot be used (lost if the edge stops).",
           m.session_log_backlog_records);
  w.gauges(name("session_log_backlog_bytes"),
           "Bytes of the session-log records waiting for delivery, by where they wait.",
           m.session_log_backlog_bytes);
  w.gauge(name("session_log_backlog_max_bytes"),
          "The bound on the waiting session-log records' bytes; beyond it the oldest are dropped.",
          m.session_log_backlog_max_bytes);
  w.gauge(name("session_log_dead_letter_bytes"),
          "Size of the dead-letter file: session-log records the Authorization Manager kept "
          "refusing, set aside for an operator.",
          m.session_log_dead_letter_bytes);

  // Zero or less means not known yet and drops the gauge; written out, a timestamp of 0 would read
  // as 1970 and make an expiry look long past.
  const auto known_time = [&w](std::string_view metric, std::string_view help, const Gauge& g) {
    if (g.value() > 0) optional_gauge(w, metric, help, static_cast<double>(g.value()));
  };
  known_time(name("certificate_expiry_timestamp_seconds"),
             "When the edge's certificate expires, in seconds since the Unix epoch.",
             m.certificate_expiry_time);
  known_time(name("authorizations_last_refresh_timestamp_seconds"),
             "When the channel authorizations were last fetched from the Authorization Manager, "
             "in seconds since the Unix epoch; absent until a fetch succeeded.",
             m.authorizations_refresh_time);
  known_time(name("authorizations_refresh_period_seconds"),
             "How often the edge fetches the channel authorizations.",
             m.authorizations_refresh_period_seconds);
  w.gauge(name("authorizations_loaded"), "Channel authorizations in use now.",
          m.authorizations_loaded);
  w.gauge(name("authorizations_from_cache"),
          "1 while the last fetch of the channel authorizations failed and the edge serves the "
          "ones it had (from the cache file at start, or an earlier fetch); else 0.",
          m.authorizations_from_cache);

  w.counter(name("udp_datagrams_received_total"), "UDP datagrams received.",
            loops.udp_datagrams_received);
  w.counter(name("udp_datagrams_sent_total"), "UDP datagrams sent.", loops.udp_datagrams_sent);
  w.counters(name("udp_datagrams_dropped_total"), "UDP datagrams not sent or not used, by reason.",
             loops.udp_datagrams_dropped);
  w.counter(name("udp_datagrams_handed_over_total"),
            "UDP datagrams one network loop read for a connection of another and passed on to it.",
            loops.udp_datagrams_handed_over);
  w.counter(name("udp_receive_calls_total"),
            "Receive calls that returned a datagram or a GRO batch of them.",
            loops.udp_receive_calls);
  w.counter(name("udp_receive_turns_total"),
            "Turns of the receive loop: reads until the socket is empty or the turn's budget is "
            "spent.",
            loops.udp_receive_turns);
  w.counter(name("udp_receive_turns_budget_spent_total"),
            "Receive-loop turns that ended on their budget with more datagrams queued.",
            loops.udp_receive_turns_budget_spent);
  w.counter(name("udp_send_calls_total"),
            "Send calls that the socket took: a datagram or a GSO batch of them.",
            loops.udp_send_calls);
  w.counter(name("udp_short_datagrams_received_total"),
            "Received datagrams shorter than 128 bytes (ACK-only and other control packets).",
            loops.udp_short_datagrams_received);
  w.counter(name("udp_short_datagrams_sent_total"),
            "Sent datagrams shorter than 128 bytes (ACK-only and other control packets).",
            loops.udp_short_datagrams_sent);
  w.counter(name("udp_congestion_marks_total"),
            "ECN-capable datagrams read while the receive queue was backed up, taken as marked "
            "congestion experienced.",
            loops.udp_congestion_marks);

  {
    const std::string busy = name("network_loop_busy_seconds_total");
    // Readings are collected before anything is written, because both the header and the choice of
    // label depend on how many loops gave one.
    std::vector<std::pair<std::size_t, double>> loops_busy;
    for (std::size_t i = 0; i < kMaxLoopClocks; ++i) {
      if (!g_loop_clock_set[i].load(std::memory_order_acquire)) continue;
      if (auto seconds = clock_seconds(g_loop_clock[i].load(std::memory_order_relaxed))) {
        loops_busy.emplace_back(i, *seconds);
      }
    }
    if (!loops_busy.empty()) {
      w.family(busy,
               "CPU time each network loop's thread used; a rate near 1 means the loop is "
               "saturated.",
               "counter");
      // A lone loop at index 0 gets a plain series without a label. Loops 0 and 1 together get
      // loop="0" and loop="1", and a lone loop at index 2 still gets loop="2".
      const bool one_loop = loops_busy.size() == 1 && loops_busy.front().first == 0;
      for (const auto& [index, seconds] : loops_busy) {
        if (one_loop) {
          w.sample(busy, {}, seconds);
        } else {
          w.sample(busy, {{"loop", std::to_string(index)}}, seconds);
        }
      }
    }
  }

  // The process, under the names Prometheus client libraries use for them.
  if (auto cpu = clock_seconds(CLOCK_PROCESS_CPUTIME_ID)) {
    w.family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
             "counter");
    w.sample("process_cpu_seconds_total", {}, *cpu);
  }
  optional_gauge(w, "process_resident_memory_bytes", "Resident memory size in bytes.",
                 resident_bytes());
  optional_gauge(w, "process_open_fds", "Number of open file descriptors.", open_fds());
  rlimit limit{};
  // rlim_cur is the soft limit, the one at which opening files starts to fail. An unlimited
  // setting has no useful number, so the gauge is left out.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    optional_gauge(w, "process_max_fds", "Maximum number of open file descriptors.",
                   static_cast<double>(limit.rlim_cur));
  }
  optional_gauge(w, "process_start_time_seconds",
                 "Start time of the process since unix epoch in seconds.", start_time());
  return w.take();
}

}  // namespace mce::metrics
