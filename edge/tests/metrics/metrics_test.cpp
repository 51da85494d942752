#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "metrics/edge_metrics.h"
#include "metrics/text_format.h"

namespace mce::metrics {
namespace {

// The value of one sample line `series value` in an exposition, or -1 when it is not there.
double sample_value(const std::string& text, const std::string& series) {
  const std::string key = "\n" + series + " ";
  const auto at = ("\n" + text).find(key);
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + key.size() - 1));
}

TEST(TextFormat, EscapesHelpAndLabelValues) {
  TextWriter w;
  w.family("m", "a \\ back\nslash", "gauge");
  w.sample("m", {{"k", "q\"uote\\\n"}, {"j", "x"}}, std::uint64_t{7});
  EXPECT_EQ(w.text(),
            "# HELP m a \\\\ back\\nslash\n# TYPE m gauge\n"
            "m{k=\"q\\\"uote\\\\\\n\",j=\"x\"} 7\n");
}

TEST(TextFormat, NumbersAsPrometheusReadsThem) {
  EXPECT_EQ(TextWriter::format_number(2.0), "2");
  EXPECT_EQ(TextWriter::format_number(0.025), "0.025");
  EXPECT_EQ(TextWriter::format_number(1.0 / 0.0), "+Inf");
  EXPECT_EQ(TextWriter::format_number(-1.0 / 0.0), "-Inf");
  EXPECT_EQ(TextWriter::format_number(0.0 / 0.0), "NaN");
}

TEST(Histogram, BucketsAreCumulativeWithSumAndCount) {
  Histogram<3> h({0.1, 1.0, 10.0});
  for (double v : {0.05, 0.1, 0.5, 3.0, 3.0, 99.0}) h.observe(v);
  TextWriter w;
  w.histogram("lat", {{"e", "x"}}, h);
  const std::string t = w.text();
  // An observation equal to a bound belongs to that bucket (le: less or equal).
  EXPECT_EQ(sample_value(t, "lat_bucket{e=\"x\",le=\"0.1\"}"), 2);
  EXPECT_EQ(sample_value(t, "lat_bucket{e=\"x\",le=\"1\"}"), 3);
  EXPECT_EQ(sample_value(t, "lat_bucket{e=\"x\",le=\"10\"}"), 5);
  EXPECT_EQ(sample_value(t, "lat_bucket{e=\"x\",le=\"+Inf\"}"), 6);
  EXPECT_DOUBLE_EQ(sample_value(t, "lat_sum{e=\"x\"}"), 0.05 + 0.1 + 0.5 + 3.0 + 3.0 + 99.0);
  EXPECT_EQ(sample_value(t, "lat_count{e=\"x\"}"), 6);
}

TEST(Counter, ConcurrentIncrementsAreAllCounted) {
  Counter c;
  Histogram<1> h({1.0});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100000; ++i) {
        c.inc(3);
        h.observe(0.5);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.value(), 1200000u);
  EXPECT_EQ(h.count(), 400000u);
  EXPECT_EQ(h.bucket(0), 400000u);
  EXPECT_DOUBLE_EQ(h.sum(), 200000.0);
}

// Loops count into shards of their own while scrapes on another thread add them up: every count
// arrives, a loop's counts stay after its thread ends, and no scrape sees a counter go down.
TEST(LoopShards, ScrapesAddUpEveryLoopsCountsAndNeverGoBack) {
  constexpr int kLoops = 4;
  constexpr std::uint64_t kRounds = 50000;
  const LoopTotals before = loop_totals();
  std::atomic<bool> counting{true};
  bool monotone = true;
  std::atomic<int> scrapes{0};
  std::thread scraper([&] {
    std::uint64_t last_sent = 0, last_bytes = 0;
    while (counting.load()) {
      const LoopTotals t = loop_totals();
      const auto sent = t.udp_datagrams_sent.value();
      const auto bytes = t.relayed_bytes[Direction::InitiatorToResponder].value();
      if (sent < last_sent || bytes < last_bytes) monotone = false;
      last_sent = sent;
      last_bytes = bytes;
      ++scrapes;
    }
  });
  std::vector<std::thread> loops;
  for (int l = 0; l < kLoops; ++l) {
    loops.emplace_back([&scrapes] {
      // Counting starts once scrapes run, so that they overlap however the threads are scheduled.
      while (scrapes.load() == 0) std::this_thread::yield();
      for (std::uint64_t i = 0; i < kRounds; ++i) {
        loop().udp_datagrams_sent.inc(2);
        loop().relayed_bytes[Direction::InitiatorToResponder].inc(5);
        loop().udp_datagrams_dropped[UdpDrop::Rejected].inc();
      }
    });
  }
  for (auto& t : loops) t.join();
  counting = false;
  scraper.join();
  EXPECT_TRUE(monotone);
  EXPECT_GT(scrapes, 0);

  const LoopTotals after = loop_totals();
  EXPECT_EQ(after.udp_datagrams_sent.value() - before.udp_datagrams_sent.value(),
            kLoops * kRounds * 2);
  EXPECT_EQ(after.relayed_bytes[Direction::InitiatorToResponder].value() -
                before.relayed_bytes[Direction::InitiatorToResponder].value(),
            kLoops * kRounds * 5);
  EXPECT_EQ(after.udp_datagrams_dropped[UdpDrop::Rejected].value() -
                before.udp_datagrams_dropped[UdpDrop::Rejected].value(),
            kLoops * kRounds);
  // What the threads counted is in the exposition too.
  const std::string t = render_edge_metrics("1", std::nullopt);
  EXPECT_EQ(sample_value(t, "mossyconduit_edge_udp_datagrams_sent_total"),
            static_cast<double>(after.udp_datagrams_sent.value()));
}

TEST(AmEndpoint, TellsTheEdgesRequestsApart) {
  const struct {
    const char* method;
    const char* url;
    AmEndpoint expected;
  } cases[] = {
      {"POST", "https://am/api/registration/edge", AmEndpoint::Registration},
      {"GET", "https://am/base/api/registration/edge/6f1c-uuid", AmEndpoint::RegistrationCheck},
      {"POST", "https://am/api/registration/edge/6f1c-uuid/renew", AmEndpoint::CertificateRenewal},
      {"GET", "https://am/auth/token", AmEndpoint::Token},
      {"GET", "https://am/api/edge?revoked=false&valid=true", AmEndpoint::EdgeList},
      {"GET", "https://am/api/channel-authorization?revoked=false&valid=true",
       AmEndpoint::ChannelAuthorizations},
      {"POST", "https://am/log/api/v1/mossyconduit/ingest", AmEndpoint::SessionLog},
      {"GET", "https://am/api/edgeless", AmEndpoint::Other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(am_endpoint_of(c.method, c.url), c.expected) << c.method << " " << c.url;
  }
}

TEST(EdgeMetrics, RenderShowsWhatWasCounted) {
  EdgeMetrics& m = edge();
  const auto before = loop_totals().relayed_bytes[Direction::ResponderToInitiator].value();
  loop().relayed_bytes[Direction::ResponderToInitiator].inc(1234);
  m.channels_refused[ChannelRefusal::PeerNotConnected].inc();
  m.am_requests.record(AmEndpoint::Token, AmOutcome::HttpError, 0.02);
  set_network_loop_thread();

  const std::string t = render_edge_metrics("9.8.7", RelayCounts{5, 2});
  EXPECT_NE(t.find("mossyconduit_edge_build_info{version=\"9.8.7\"} 1\n"), std::string::npos);
  EXPECT_EQ(sample_value(t,
                         "mossyconduit_edge_relayed_bytes_total{direction=\"responder_to_"
                         "initiator\"}"),
            static_cast<double>(before + 1234));
  EXPECT_GE(sample_value(t,
                         "mossyconduit_edge_channels_refused_total{reason=\"peer_not_"
                         "connected\"}"),
            1);
  EXPECT_GE(sample_value(t,
                         "mossyconduit_edge_auth_manager_requests_total{endpoint=\"token\","
                         "outcome=\"http_error\"}"),
            1);
  EXPECT_GE(sample_value(t,
                         "mossyconduit_edge_auth_manager_request_duration_seconds_bucket{"
                         "endpoint=\"token\",le=\"0.025\"}"),
            1);
  EXPECT_EQ(sample_value(t, "mossyconduit_edge_connected_ends"), 5);
  EXPECT_EQ(sample_value(t, "mossyconduit_edge_active_sessions"), 2);
  // Without the relay's counts the rest is still there.
  const std::string without = render_edge_metrics("9.8.7", std::nullopt);
  EXPECT_EQ(without.find("mossyconduit_edge_connected_ends"), std::string::npos);
  EXPECT_NE(without.find("mossyconduit_edge_relayed_bytes_total"), std::string::npos);
  EXPECT_GE(sample_value(t, "mossyconduit_edge_network_loop_busy_seconds_total"), 0);
  EXPECT_GT(sample_value(t, "process_resident_memory_bytes"), 1e5);
  EXPECT_GT(sample_value(t, "process_open_fds"), 0);
  EXPECT_GT(sample_value(t, "process_start_time_seconds"), 1.6e9);
  // Every family is declared once, before its samples.
  EXPECT_EQ(t.find("# TYPE mossyconduit_edge_relayed_bytes_total counter"),
            t.rfind("# TYPE mossyconduit_edge_relayed_bytes_total counter"));

  // A second loop's thread: from then on each loop's busy time is its own series, the one that
  // worked shows its work, and the family is still declared once.
  // (Rendered while that thread lives: a thread's CPU clock ends with it.)
  std::string two;
  std::thread second([&two] {
    set_network_loop_thread(1);
    // Works until its own CPU clock has counted 30 ms, however busy the machine is.
    volatile std::uint64_t spin = 0;
    timespec used{};
    do {
      for (int i = 0; i < 100000; ++i) spin = spin + 1;
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
    } while (used.tv_sec == 0 && used.tv_nsec < 30'000'000);
    two = render_edge_metrics("9.8.7", std::nullopt);
  });
  second.join();
  EXPECT_GE(sample_value(two, "mossyconduit_edge_network_loop_busy_seconds_total{loop=\"0\"}"), 0);
  EXPECT_GE(sample_value(two, "mossyconduit_edge_network_loop_busy_seconds_total{loop=\"1\"}"),
            0.02);
  EXPECT_EQ(two.find("\nmossyconduit_edge_network_loop_busy_seconds_total "), std::string::npos);
  EXPECT_EQ(two.find("# TYPE mossyconduit_edge_network_loop_busy_seconds_total"),
            two.rfind("# TYPE mossyconduit_edge_network_loop_busy_seconds_total"));
}

}  // namespace
}  // namespace mce::metrics
