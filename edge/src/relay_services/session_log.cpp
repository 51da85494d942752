/*
 * Turns channel-session events into single-line JSON records and hands them to a delivery object.
 * The sink made here runs on the caller's thread, where it stamps the time, builds the record and
 * submits it. The delivery object later calls the sender from its own thread, and the sender posts
 * the record and reduces the HTTP answer to a delivery outcome. Delivery has to be started first
 * because the sink holds its result; a null result is accepted and makes the sink do nothing.
 */
#include "relay_services/session_log.h"

#include <fmt/format.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "debug_logging/debug_logging.h"
#include "registration/registration_manager.h"

namespace mce::services {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's civil_from_days), so the
// timestamp does not depend on the C library's time-zone state or gmtime's range.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day is the last day of a
  // year, so the month arithmetic below needs no leap-year case.
  z += 719468;
  // An era is 400 years, or 146097 days. Division truncates towards zero, so negative values are
  // shifted first to round down; this keeps doe within 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March as 0. For z = 0 the steps give era 4, doe 135080, yoe 369, doy 306
  // and mp 10, hence day 1 and month 1.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year that began before them. In the example for
  // z = 0, y is 1969 until this step makes it 1970.
  if (m <= 2) ++y;
}

std::string now_rfc3339() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return format_rfc3339_utc(static_cast<std::int64_t>(ts.tv_sec),
                            static_cast<std::uint32_t>(ts.tv_nsec));
}

}  // namespace

std::string format_rfc3339_utc(std::int64_t seconds_since_epoch, std::uint32_t nanoseconds) {
  std::int64_t days = seconds_since_epoch / kSecondsPerDay;
  std::int64_t secs = seconds_since_epoch % kSecondsPerDay;
  // Division truncates towards zero, so times before 1970 leave a negative remainder. For -1 the
  // day becomes -1 and the seconds 86399, which prints as 1969-12-31T23:59:59.
  if (secs < 0) {
    secs += kSecondsPerDay;
    --days;
  }
  std::int64_t year;
  unsigned month, day;
  civil_from_days(days, year, month, day);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day,
                                secs / 3600, (secs / 60) % 60, secs % 60);
  // Picks the shortest of the fraction widths that loses nothing; zero adds no fraction at all.
  // 120'000'000 ns gives ".120", 1'500'000 ns gives ".001500" and 1 ns gives ".000000001".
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
  // The comparison is case-sensitive and uses the event as passed in, before it is lowercased for
  // the record. For any other event the body stays empty.
  if (event == "End") {
    body = fmt::format("initiator-to-responder: {} bytes, responder-to-initiator: {} bytes",
                       session.initiator_to_responder_bytes->load(),
                       session.responder_to_initiator_bytes->load());
  }
  std::string lower(event);
  // Converts ASCII letters only, so the result does not depend on the process locale.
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

DeliveryOutcome classify_ingest_answer(const Result<auth::HttpResponse>& answer,
                                       std::string& error) {
  // No HTTP answer was received, so there is no status to judge and the record has to be sent
  // again.
  if (!answer) {
    error = answer.message();
    return DeliveryOutcome::Retry;
  }
  const long status = answer->status;
  // Everything outside this set ends the record's delivery, including refusals such as 400 or 404,
  // since repeating the same request would hold up the records behind it. 408 and 429 are retried
  // without counting towards the dead letter, while 503 does count.
  if (status == 408 || status == 429 || status >= 500) {
    error = fmt::format("the server answered {}", auth::status_text(status));
    return status >= 500 ? DeliveryOutcome::ServerError : DeliveryOutcome::Retry;
  }
  return DeliveryOutcome::Answered;
}

SessionLogDelivery::Sender make_ingest_sender(const auth::SessionLogContext& context) {
  // Captures the client and endpoint by value, because the sender is called from the delivery
  // thread long after this function has returned.
  return [client = context.client, url = context.endpoint](const std::string& record,
                                                           std::string& error) {
    auth::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/x-ndjson"}};
    // The line end is added only here. The record contains no raw newline of its own, as the JSON
    // dump is compact and escapes newlines inside strings, so one record is exactly one line.
    request.body = record + "\n";
    return classify_ingest_answer(client->send(request), error);
  };
}

void ingest_channel_session_log(SessionLogDelivery* delivery,
                                const auth::SessionLogContext* context, std::string_view event,
                                const relay::ChannelSession& session) {
  // Checked before anything is built, so an edge without a configured endpoint pays nothing per
  // event. A null `delivery` is what start_session_log_delivery() returns in that case.
  if (delivery == nullptr || context == nullptr || context->endpoint.empty() || !context->client) {
    return;
  }
  delivery->submit(build_session_log_record(event, session, context, now_rfc3339()));
}

std::shared_ptr<SessionLogDelivery> open_session_log_delivery(
    const std::filesystem::path& spool_path, const EdgeSettings& settings,
    SessionLogDelivery::Sender sender, SessionLogDelivery::Options options) {
  // The operator's settings replace these three options whatever the caller passed; the rest, such
  // as the retry pauses, are kept from `options`. The same size setting bounds the spool and the
  // memory queue.
  options.memory_max_bytes = settings.spool_max_bytes;
  options.dead_letter_after_attempts = settings.dead_letter_after_attempts;
  options.dead_letter_after = settings.dead_letter_after;
  SessionLogSpool::LoadReport report;
  auto spool = SessionLogSpool::open(spool_path, settings.spool_max_bytes, &report);
  if (!spool) {
    // Without the spool the records still go out, as they did before there was one; they only
    // lose their protection against a stop or crash while the server does not answer.
    MCE_LOG_WARN(log::Category::ChannelSession,
                 "[CHANNEL SESSION] [{}] Session-log spool not used, sending records directly "
                 "without keeping them on disk: {}",
                 spool.message());
    return std::make_shared<SessionLogDelivery>(std::nullopt, std::move(sender), options);
  }
  if (report.damaged_lines > 0 || report.torn_tail_bytes > 0) {
    MCE_LOG_WARN(log::Category::ChannelSession,
                 "[CHANNEL SESSION] [{}] Session-log spool {}: skipped {} damaged record(s) and "
                 "{} byte(s) of an unfinished record",
                 spool_path.string(), report.damaged_lines, report.torn_tail_bytes);
  }
  if (report.records > 0) {
    MCE_LOG_INFO(log::Category::ChannelSession,
                 "[CHANNEL SESSION] [{}] Session-log spool holds {} undelivered record(s); "
                 "delivering them first",
                 report.records);
  }
  return std::make_shared<SessionLogDelivery>(std::move(*spool), std::move(sender), options);
}

std::shared_ptr<SessionLogDelivery> start_session_log_delivery(
    const EdgeSettings& settings, SessionLogDelivery::Options options) {
  const auth::SessionLogContext* context = auth::session_log_context();
  // Uses the same conditions on the context as ingest_channel_session_log(), so no sender thread
  // is started when no record could be submitted.
  if (context == nullptr || context->endpoint.empty() || !context->client) return nullptr;
  return open_session_log_delivery(std::filesystem::path(kInstallDirectory) / "session_log.spool",
                                   settings, make_ingest_sender(*context), options);
}

relay::SessionLogSink make_session_log_sink(std::shared_ptr<SessionLogDelivery> delivery) {
  // The sink shares ownership of the delivery object, so it stays alive for as long as a copy of
  // the sink does. The context is looked up at each event rather than captured.
  return [delivery = std::move(delivery)](std::string_view event,
                                          const relay::ChannelSession& session) {
    ingest_channel_session_log(delivery.get(), auth::session_log_context(), event, session);
  };
}

}  // namespace mce::services
