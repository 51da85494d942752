#pragma once
// The health socket: a local stream socket beside the status socket on which the edge hands every
// client one compact JSON document and closes the connection, as the status socket does:
//
//   {"healthy":true,"ready":false,"checks":{"registered":true,...},"reasons":["..."]}
//
// It answers on the network loop, so an answer at all says the loop runs ("healthy"); readiness is
// that of readiness.h. The administrator's utility reads it for `status --json`, which works
// whether or not the metrics listener is configured. The status socket's document stays as it is.

#include <asio/awaitable.hpp>
#include <filesystem>

#include "monitoring/readiness.h"

namespace mce::monitoring {

inline constexpr const char* kHealthSocketPath =
    "/run/mossyconduit-edge/mossyconduit-edge-health.sock";

// The document for readiness as it is now.
std::string health_document(const ReadinessPolicy& policy, std::int64_t now_seconds);

// Removes a stale socket file, binds, and serves clients until the edge stops. A failed bind is
// logged once and ends the task; the edge runs on without a health socket.
asio::awaitable<void> start_health_socket(ReadinessPolicy policy,
                                          std::filesystem::path socket_path = kHealthSocketPath);

}  // namespace mce::monitoring
