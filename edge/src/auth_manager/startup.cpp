/*
 * Turns a registration record into the state the service run starts with. Endpoint and both
 * clients are checked first, since only their failures are returned as errors; then the
 * session-log context is published, a token requested and the lists loaded with that token's
 * holder.
 */
#include "auth_manager/startup.h"

#include "auth_manager/session_log_context.h"
#include "common/system_info.h"
#include "registration/registration_manager.h"

namespace mce::auth {

Result<AuthManagerStartup> start_auth_manager(const EdgeRegistrationManager& record) {
  AuthManagerStartup s;
  s.edge_uuid = record.edge_uuid().value_or("");
  if (!record.auth_manager_endpoint() || record.auth_manager_endpoint()->empty()) {
    return make_error("The registration record has no Authorization Manager endpoint");
  }
  s.endpoint = *record.auth_manager_endpoint();

  // Two clients with separate cookie stores: one for the Authorization Manager calls, one that
  // only posts session-log records.
  auto client = build_authenticated_client(record);
  if (!client) return client.error();
  auto log_client = build_authenticated_client(record);
  if (!log_client) return log_client.error();
  s.client = std::move(*client);

  // The context can be set only once, so it is published after both clients exist; an earlier
  // error return leaves it unset.
  set_session_log_context(SessionLogContext{std::move(*log_client),
                                            session_log_endpoint(s.endpoint), s.edge_uuid,
                                            mce::gethostname().value_or("unknown")});

  s.token_holder = std::make_shared<TokenHolder>();
  if (auto token = obtain_token(s.endpoint, *s.client)) s.token_holder->set(std::move(*token));

  s.initial = initial_load(*s.client, s.endpoint, *s.token_holder);
  return s;
}

}  // namespace mce::auth
