#include "relay_services/session_log.h"

#include <fmt/format.h>

#include <asio/post.hpp>
#include <atomic>
#include <ctime>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "debug_logging/debug_logging.h"
#include "metrics/edge_metrics.h"

namespace mce::services {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Deliveries posted and not finished yet. A hung Authorization Manager holds each delivery until
// its request times out; beyond this many, new records are dropped (and logged) rather than queued
// without bound.
constexpr std::size_t kMaxPendingDeliveries = 4096;
std::atomic<std::size_t> pending_deliveries{0};

// Days since 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's civil_from_days), so the
// timestamp does not depend on the C library's time-zone state or gmtime's range.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

std::string now_rfc3339() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return format_rfc3339_utc(static_cast<std::int64_t>(ts.tv_sec),
                            static_cast<std::uint32_t>(ts.tv_nsec));
}

void deliver(const auth::HttpClientPtr& client, const std::string& url, const std::string& line) {
  if (!client) return;
  auth::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/x-ndjson"}};
  request.body = line;
  auto response = client->send(request);
  // A record the Authorization Manager did not take with a 2xx answer is lost: not retried.
  metrics::edge()
      .session_log_records[response && response->success() ? metrics::SessionLogOutcome::Delivered
                                                            : metrics::SessionLogOutcome::Dropped]
      .inc();
  // Any status is accepted and discarded: only a request that got no answer is worth a line.
  if (!response) {
    MCE_LOG_ERROR(log::Category::ChannelSession, "[CHANNEL SESSION] [{}] Log ingestion failed: {}",
                  response.message());
  }
}

}  // namespace

std::string format_rfc3339_utc(std::int64_t seconds_since_epoch, std::uint32_t nanoseconds) {
  std::int64_t days = seconds_since_epoch / kSecondsPerDay;
  std::int64_t secs = seconds_since_epoch % kSecondsPerDay;
  if (secs < 0) {
    secs += kSecondsPerDay;
    --days;
  }
  std::int64_t year;
  unsigned month, day;
  civil_from_days(days, year, month, day);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day,
                                secs / 3600, (secs / 60) % 60, secs % 60);
  if (nanoseconds == 0) {
  } else if (nanoseconds % 1'000'000 == 0) {
    out += fmt::format(".{:03}", nanoseconds / 1'000'000);
  } else if (nanoseconds % 1'000 == 0) {
    out += fmt::format(".{:06}", nanoseconds / 1'000);
  } else {
    out += fmt::format(".{:09}", nanoseconds);
  }
  out += "+00:00";
  return out;
}

std::string_view protocol_name(std::uint8_t protocol) {
  switch (protocol) {
    case 1:
      return "ICMP";
    case 6:
      return "TCP";
    case 17:
      return "UDP";
    default:
      return "UNKNOWN";
  }
}

std::string build_session_log_record(std::string_view event, const relay::ChannelSession& session,
                                     const auth::SessionLogContext* context,
                                     std::string_view timestamp) {
  using relay::text_or_empty;
  std::string body;
  if (event == "End") {
    body = fmt::format("initiator-to-responder: {} bytes, responder-to-initiator: {} bytes",
                       session.initiator_to_responder_bytes->load(),
                       session.responder_to_initiator_bytes->load());
  }
  std::string lower(event);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // nlohmann::json keeps object members in a std::map, so they come out in byte order.
  nlohmann::json record = {
      {"body", body},
      {"category", "channel-session"},
      {"channel_authorization", text_or_empty(session.channel_uuid)},
      {"edge_id", context ? context->edge_uuid : std::string()},
      {"event", lower},
      {"host", context ? context->hostname : std::string()},
      {"initiator_end", text_or_empty(session.initiator_end_uuid)},
      {"level", "INFO"},
      {"port",
       session.destination_port ? std::to_string(*session.destination_port) : std::string()},
      {"protocol", std::string(protocol_name(session.protocol))},
      {"responder_end", text_or_empty(session.responder_end_uuid)},
      {"timestamp", std::string(timestamp)},
  };
  // Identifiers come from the ends' messages; a byte sequence that is not UTF-8 must not cost the
  // record, so it is replaced rather than thrown on.
  return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void ingest_channel_session_log(asio::thread_pool& pool, const auth::SessionLogContext* context,
                                std::string_view event, const relay::ChannelSession& session) {
  if (context == nullptr || context->endpoint.empty()) return;
  std::string line = build_session_log_record(event, session, context, now_rfc3339());
  line += '\n';
  if (pending_deliveries.fetch_add(1) >= kMaxPendingDeliveries) {
    pending_deliveries.fetch_sub(1);
    MCE_LOG_ERROR(log::Category::ChannelSession, "[CHANNEL SESSION] [{}] Log ingestion failed: {}",
                  "too many deliveries pending, record dropped");
    metrics::edge().session_log_records[metrics::SessionLogOutcome::Dropped].inc();
    return;
  }
  asio::post(pool, [client = context->client, url = context->endpoint, line = std::move(line)] {
    struct Done {
      ~Done() { pending_deliveries.fetch_sub(1); }
    } done;
    try {
      deliver(client, url, line);
    } catch (const std::exception& e) {
      // Nothing waits for a delivery; an exception must cost this record only, not a pool thread.
      metrics::edge().session_log_records[metrics::SessionLogOutcome::Dropped].inc();
      MCE_LOG_ERROR(log::Category::ChannelSession,
                    "[CHANNEL SESSION] [{}] Log ingestion failed: {}", e.what());
    }
  });
}

void ingest_channel_session_log(asio::thread_pool& pool, std::string_view event,
                                const relay::ChannelSession& session) {
  ingest_channel_session_log(pool, auth::session_log_context(), event, session);
}

relay::SessionLogSink make_session_log_sink(asio::thread_pool& pool) {
  return [&pool](std::string_view event, const relay::ChannelSession& session) {
    ingest_channel_session_log(pool, event, session);
  };
}

}  // namespace mce::services
