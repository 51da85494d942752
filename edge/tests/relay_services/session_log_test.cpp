/*
 * Checks the text and delivery rules of channel session logging: how times, protocols and whole
 * JSON records are spelled, when nothing is spooled, and which HTTP answers lead to a retry. The
 * record tests compare complete strings, so a change in key order, letter case or empty-value
 * handling fails them. The last test turns to the service periods and the divisor that shortens
 * them for test runs. It changes the process environment, unlike the others, which work on local
 * values and a temporary directory.
 */
#include "relay_services/session_log.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "log_capture.h"
#include "relay_services/service_timing.h"

namespace mce::services {
namespace {

TEST(SessionLogTest, TimestampsCarryAZeroOffsetAndOnlyTheFractionDigitsTheTimeNeeds) {
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanos;
    const char* expected;
  };
  // Fractions grow in groups of three digits: none for 0 ns, three for whole milliseconds, six for
  // whole microseconds, otherwise nine. So 120'000'000 gives .120, not .12, and 1'000 gives
  // .000001.
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00+00:00"},
      {1765790130, 0, "2025-12-15T09:15:30+00:00"},
      {1765790130, 120'000'000, "2025-12-15T09:15:30.120+00:00"},
      {1765790130, 1'000'000, "2025-12-15T09:15:30.001+00:00"},
      {1765790130, 123'456'000, "2025-12-15T09:15:30.123456+00:00"},
      {1765790130, 1'000, "2025-12-15T09:15:30.000001+00:00"},
      {1765790130, 123'456'789, "2025-12-15T09:15:30.123456789+00:00"},
      {1765790130, 1, "2025-12-15T09:15:30.000000001+00:00"},
      {1709251199, 999'000'000, "2024-02-29T23:59:59.999+00:00"},  // leap day
      {4102444800, 0, "2100-01-01T00:00:00+00:00"},                // beyond 2038
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339_utc(c.seconds, c.nanos), c.expected) << c.seconds << "." << c.nanos;
  }
}

TEST(SessionLogTest, ProtocolNames) {
  EXPECT_EQ(protocol_name(1), "ICMP");
  EXPECT_EQ(protocol_name(6), "TCP");
  EXPECT_EQ(protocol_name(17), "UDP");
  // Numbers other than the three above give UNKNOWN, even assigned ones such as 41, IPv6
  // encapsulation.
  EXPECT_EQ(protocol_name(0), "UNKNOWN");
  EXPECT_EQ(protocol_name(41), "UNKNOWN");
  EXPECT_EQ(protocol_name(255), "UNKNOWN");
}

// Leaves destination_port unset and the byte counters as ChannelSession creates them; tests fill
// in what they need.
relay::ChannelSession make_session() {
  relay::ChannelSession s;
  s.channel_uuid = "c-1";
  s.initiator_instance_id = "ii-1";
  s.responder_instance_id = "ri-1";
  s.initiator_end_uuid = "e-init";
  s.responder_end_uuid = "e-resp";
  s.protocol = 6;
  return s;
}

TEST(SessionLogTest, RecordsAreCompactWithKeysInByteOrder) {
  auth::SessionLogContext context;
  context.endpoint = "https://am/log/api/v1/mossyconduit/ingest";
  context.edge_uuid = "edge-1";
  context.hostname = "relay-host";
  const std::string ts = "2025-12-15T09:15:30.120+00:00";

  relay::ChannelSession start = make_session();
  start.initiator_to_responder_bytes->store(5);  // a start record carries no counts
  // The event is lower-cased in the output, the unset port becomes empty text, and the counter of
  // 5 stays out of the body.
  EXPECT_EQ(build_session_log_record("Start", start, &context, ts),
            R"({"body":"","category":"channel-session","channel_authorization":"c-1",)"
            R"("edge_id":"edge-1","event":"start","host":"relay-host","initiator_end":"e-init",)"
            R"("level":"INFO","port":"","protocol":"TCP","responder_end":"e-resp",)"
            R"("timestamp":"2025-12-15T09:15:30.120+00:00"})");

  relay::ChannelSession end = make_session();
  end.destination_port = 443;
  end.protocol = 17;
  end.initiator_to_responder_bytes->store(1048576);
  end.responder_to_initiator_bytes->store(12);
  // With "End" the body lists both directions in plain digits, and port 443 appears as a quoted
  // string.
  EXPECT_EQ(build_session_log_record("End", end, &context, ts),
            R"({"body":"initiator-to-responder: 1048576 bytes, responder-to-initiator: 12 bytes",)"
            R"("category":"channel-session","channel_authorization":"c-1","edge_id":"edge-1",)"
            R"("event":"end","host":"relay-host","initiator_end":"e-init","level":"INFO",)"
            R"("port":"443","protocol":"UDP","responder_end":"e-resp",)"
            R"("timestamp":"2025-12-15T09:15:30.120+00:00"})");
}

TEST(SessionLogTest, AbsentValuesAreEmptyTextAndOnlyEndCarriesTheCounts) {
  relay::ChannelSession s;  // every identifier absent
  s.protocol = 1;
  // Port 0 is a value that was set, so it prints as "0"; an unset port prints as "".
  s.destination_port = 0;
  s.initiator_to_responder_bytes->store(7);
  // A null context empties edge_id and host. The event is spelled "end" here, and the body stays
  // empty although a counter holds 7; "End" in the test above yields the counts.
  const std::string record = build_session_log_record("end", s, nullptr, "T");
  EXPECT_EQ(record, R"({"body":"","category":"channel-session","channel_authorization":"",)"
                    R"("edge_id":"","event":"end","host":"","initiator_end":"","level":"INFO",)"
                    R"("port":"0","protocol":"ICMP","responder_end":"","timestamp":"T"})");
}

TEST(SessionLogTest, TextThatIsNotUtf8DoesNotCostTheRecord) {
  relay::ChannelSession s = make_session();
  // The byte 0xFF never occurs in UTF-8. The check below looks only at the text before it, which
  // leaves open how the bad byte is replaced.
  s.channel_uuid = std::string("c-\xff");
  const std::string record = build_session_log_record("Start", s, nullptr, "T");
  EXPECT_NE(record.find(R"("channel_authorization":"c-)"), std::string::npos);
}

TEST(SessionLogTest, NothingIsBuiltOrSpooledWithoutAnEndpointOrClient) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "mce_session_log_no_endpoint";
  // Clears what an earlier run may have left, so that old records cannot show up as pending.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto spool = SessionLogSpool::open(dir / "spool", kDefaultSpoolMaxBytes);
  ASSERT_TRUE(spool) << spool.message();
  int sent = 0;
  SessionLogDelivery delivery(std::move(*spool), [&](const std::string&, std::string&) {
    ++sent;
    return DeliveryOutcome::Answered;
  });
  // Three ways to be unable to deliver: no context, a context without endpoint, and an endpoint
  // without client.
  ingest_channel_session_log(&delivery, nullptr, "Start", make_session());
  auth::SessionLogContext no_endpoint;
  ingest_channel_session_log(&delivery, &no_endpoint, "Start", make_session());
  auth::SessionLogContext no_client;
  no_client.endpoint = "https://127.0.0.1:9/log/api/v1/mossyconduit/ingest";
  ingest_channel_session_log(&delivery, &no_client, "End", make_session());
  EXPECT_EQ(delivery.stats().pending, 0u);
  delivery.stop();
  // Needed beside the pending check: the callback answers everything, so a record spooled by
  // mistake could already be delivered and gone from the spool. The count is read after stop().
  EXPECT_EQ(sent, 0);
}

TEST(SessionLogTest, OnlyAnswersThatSayTryAgainKeepARecordForRetry) {
  struct Case {
    long status;  // 0: no answer at all
    DeliveryOutcome expected;
  };
  // Of the 4xx codes listed, only 408 and 429 ask for another try. The others count as answered,
  // so a refused record is not sent again.
  const Case cases[] = {
      {0, DeliveryOutcome::Retry},         {200, DeliveryOutcome::Answered},
      {204, DeliveryOutcome::Answered},    {400, DeliveryOutcome::Answered},
      {401, DeliveryOutcome::Answered},    {404, DeliveryOutcome::Answered},
      {408, DeliveryOutcome::Retry},       {429, DeliveryOutcome::Retry},
      {500, DeliveryOutcome::ServerError}, {503, DeliveryOutcome::ServerError},
  };
  for (const auto& c : cases) {
    std::string error;
    const Result<auth::HttpResponse> answer =
        c.status == 0 ? Result<auth::HttpResponse>(make_error("connection refused"))
                      : Result<auth::HttpResponse>(auth::HttpResponse{c.status, ""});
    EXPECT_EQ(classify_ingest_answer(answer, error), c.expected) << c.status;
    // The error text is filled exactly when the outcome is not Answered: empty for 204, non-empty
    // for 429 or 503.
    EXPECT_EQ(error.empty(), c.expected == DeliveryOutcome::Answered) << c.status;
  }
}

TEST(ServiceTimingTest, ShippedPeriodsAreTheDefaultsAndOnlyAValidTestDivisorShortensThem) {
  const ServiceTiming shipped = scaled_timing(1);
  EXPECT_EQ(shipped.reaper.pass_period, std::chrono::seconds(10));
  EXPECT_EQ(shipped.reaper.idle_timeout, std::chrono::milliseconds(30'000));
  EXPECT_EQ(shipped.reaper.close_grace, std::chrono::seconds(10));
  EXPECT_EQ(shipped.reaper.recheck_interval, std::chrono::seconds(1));
  EXPECT_EQ(shipped.refresh.cycle_period, std::chrono::seconds(60));
  EXPECT_EQ(auth::kRenewalThresholdDays, 60);

  // The whole text must be a number from 1 to 1000, without spaces, sign or suffix. The cast gives
  // the null entry the type const char*, without which the list would have no common element type.
  for (const char* invalid :
       {static_cast<const char*>(nullptr), "", "0", "-2", "abc", "1001", "10x", " 10", "99999"}) {
    // Streaming a null const char* is not allowed, hence the substitute text.
    EXPECT_FALSE(parse_time_divisor(invalid).has_value()) << (invalid ? invalid : "(null)");
  }
  EXPECT_EQ(parse_time_divisor("1"), 1u);
  EXPECT_EQ(parse_time_divisor("1000"), 1000u);

  // Each period is divided by 10: 30 s becomes 3 s, and 1 s becomes 100 ms.
  const ServiceTiming fast = scaled_timing(*parse_time_divisor("10"));
  EXPECT_EQ(fast.reaper.pass_period, std::chrono::seconds(1));
  EXPECT_EQ(fast.reaper.idle_timeout, std::chrono::seconds(3));
  EXPECT_EQ(fast.reaper.close_grace, std::chrono::seconds(1));
  EXPECT_EQ(fast.reaper.recheck_interval, std::chrono::milliseconds(100));
  EXPECT_EQ(fast.refresh.cycle_period, std::chrono::seconds(6));

  ::unsetenv(kTestTimeDivisorVariable);
  // With the variable removed just above, a divisor set in the shell that starts the tests cannot
  // shorten these periods.
  EXPECT_EQ(service_timing_from_environment().refresh.cycle_period, std::chrono::seconds(60));
  EXPECT_EQ(service_timing_from_environment().reaper.idle_timeout, std::chrono::seconds(30));
}

}  // namespace
}  // namespace mce::services
