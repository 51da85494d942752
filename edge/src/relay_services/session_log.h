#pragma once
// The session log: one JSON record per channel start and end, posted as one line of
// newline-delimited JSON to the Authorization Manager's ingestion endpoint.
//
// Building a record is cheap and happens at once on the caller's thread (the network loop); the
// HTTPS request blocks, so each delivery is posted to the blocking pool and the relay never waits
// for the Authorization Manager. Records are not queued, retried or persisted: a failed delivery
// is logged once and the record is lost. At most 4096 deliveries wait or run at a time; a record
// beyond that is dropped with the same error line, so a hung server cannot grow memory.

#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth_manager/session_log_context.h"
#include "relay/relay_state.h"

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

// Builds the record now (when the session-log endpoint is set) and posts its delivery to the pool;
// returns at once.
void ingest_channel_session_log(asio::thread_pool& pool, std::string_view event,
                                const relay::ChannelSession& session);

// Same, with an explicit context (tests; null means the endpoint is unset).
void ingest_channel_session_log(asio::thread_pool& pool, const auth::SessionLogContext* context,
                                std::string_view event, const relay::ChannelSession& session);

// The relay's session-log sink, delivering through `pool`, which must outlive every use.
relay::SessionLogSink make_session_log_sink(asio::thread_pool& pool);

}  // namespace mce::services
