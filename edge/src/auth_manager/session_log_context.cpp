#include "auth_manager/session_log_context.h"

#include <fmt/format.h>

#include <atomic>
#include <memory>

#include "auth_manager/tokens.h"

namespace mce::auth {
namespace {
// Published with release ordering once, then read lock-free; never freed before the process ends.
std::atomic<const SessionLogContext*> g_context{nullptr};
}  // namespace

std::string session_log_endpoint(std::string_view auth_manager_endpoint) {
  return fmt::format("{}/log/api/v1/mossyconduit/ingest", trim_endpoint(auth_manager_endpoint));
}

void set_session_log_context(SessionLogContext context) {
  auto fresh = std::make_unique<SessionLogContext>(std::move(context));
  const SessionLogContext* expected = nullptr;
  if (g_context.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) {
    (void)fresh.release();
  }
}

const SessionLogContext* session_log_context() {
  return g_context.load(std::memory_order_acquire);
}

}  // namespace mce::auth
