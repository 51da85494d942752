#pragma once
// The Authorization Manager part of the service run's start-up: the two authenticated clients,
// the session-log context, the first token and the initial load of the lists (with the file cache
// as fallback). Blocking: run it on the blocking pool.

#include <string>

#include "auth_manager/api_lists.h"
#include "auth_manager/http_client.h"
#include "auth_manager/tokens.h"
#include "common/result.h"

namespace mce {
class EdgeRegistrationManager;
}

namespace mce::auth {

struct AuthManagerStartup {
  std::string endpoint;  // as stored in the record
  std::string edge_uuid;
  HttpClientPtr client;  // for start-up and the periodic refresh
  TokenHolderPtr token_holder;
  InitialLoad initial;
};

// An error means the record cannot serve (no endpoint, no or unusable certificate or key): the
// service run stops with its text. Failures of the Authorization Manager itself never are errors.
Result<AuthManagerStartup> start_auth_manager(const EdgeRegistrationManager& record);

}  // namespace mce::auth
