#pragma once
// The session log: one JSON record per channel start and end, posted as one line of
// newline-delimited JSON to the Authorization Manager's ingestion endpoint.
//
// Building a record is cheap and happens at once on the caller's thread (the network loop); it is
// then handed to the delivery service (session_log_delivery.h), which spools it to disk and sends
// it from its own thread, in order, until the Authorization Manager has answered it. The relay
// never waits for the Authorization Manager.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "auth_manager/http_client.h"
#include "auth_manager/session_log_context.h"
#include "relay/relay_state.h"
#include "relay_services/edge_settings.h"
#include "relay_services/session_log_delivery.h"

namespace mce::services {

// "2026-12-15T09:15:30.120+00:00": UTC with a numeric zero offset and as many fraction digits
// (none, 3, 6 or 9) as the time needs.
std::string format_rfc3339_utc(std::int64_t seconds_since_epoch, std::uint32_t nanoseconds);

// 1 "ICMP", 6 "TCP", 17 "UDP", anything else "UNKNOWN".
std::string_view protocol_name(std::uint8_t protocol);

// The compact record, keys in byte order, without the line end. `context` may be null (then
// edge_id and host are empty text); the counters are read now.
std::string build_session_log_record(std::string_view event, const relay::ChannelSession& session,
                                     const auth::SessionLogContext* context,
                                     std::string_view timestamp);

// Which answers take a record out of the spool. Any status answers it, as the server took or
// refused it for good, except those that say "try again later" (408, 429, 5xx); a request that
// got no answer is tried again too. A server error (5xx) is told apart: a record that keeps
// getting one is moved to the dead-letter file in the end. `error` receives the reason for a
// retry.
DeliveryOutcome classify_ingest_answer(const Result<auth::HttpResponse>& answer,
                                       std::string& error);

// Posts one record (one NDJSON line) to the context's endpoint with its client; blocks.
SessionLogDelivery::Sender make_ingest_sender(const auth::SessionLogContext& context);

// Builds the record now (when the session-log endpoint and client are set) and hands it to
// `delivery`; returns at once.
void ingest_channel_session_log(SessionLogDelivery* delivery,
                                const auth::SessionLogContext* context, std::string_view event,
                                const relay::ChannelSession& session);

// The delivery service for the spool at `spool_path`, sending with `sender`. A spool that cannot
// be opened, or that another edge process holds, is logged once (WARN) and the records are sent
// without it, waiting in memory until answered.
std::shared_ptr<SessionLogDelivery> open_session_log_delivery(
    const std::filesystem::path& spool_path, const EdgeSettings& settings,
    SessionLogDelivery::Sender sender, SessionLogDelivery::Options options = {});

// The delivery service of the running edge: the spool /opt/mossyconduit-edge/session_log.spool
// (bounded by the settings' spool size, which bounds the records in memory too; dead letters by
// the settings), sending with the process's session-log context. Null when the context is not
// set. A spool that cannot be opened, or that another edge process holds, is logged once and the
// records are sent without it.
std::shared_ptr<SessionLogDelivery> start_session_log_delivery(
    const EdgeSettings& settings, SessionLogDelivery::Options options = {});

// The relay's session-log sink, with the process's session-log context.
relay::SessionLogSink make_session_log_sink(std::shared_ptr<SessionLogDelivery> delivery);

}  // namespace mce::services
