#pragma once
// The values the session log needs, set once by start-up before any other task runs and only read
// afterwards: the client that posts session-log records, the ingest URL, the edge UUID and the
// host name.

#include <string>
#include <string_view>

#include "auth_manager/http_client.h"

namespace mce::auth {

struct SessionLogContext {
  HttpClientPtr client;   // LOG_CLIENT: its own authenticated client and cookie store
  std::string endpoint;   // LOG_ENDPOINT: trimmed endpoint + "/log/api/v1/mossyconduit/ingest"
  std::string edge_uuid;  // LOG_EDGE_UUID
  std::string hostname;   // LOG_HOSTNAME: the `hostname` output, or "unknown"
};

// trimmed endpoint + "/log/api/v1/mossyconduit/ingest"
std::string session_log_endpoint(std::string_view auth_manager_endpoint);

// Called once at start-up; a second call is ignored, so readers never see a value change.
void set_session_log_context(SessionLogContext context);
// Null until start-up has set it.
const SessionLogContext* session_log_context();

}  // namespace mce::auth
