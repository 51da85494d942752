#pragma once
// Whether the edge is ready to serve, and why not: the answer of /readyz and of the health socket.
//
// Ready means all of: a registration record was found; the QUIC socket is bound and the edge is
// not stopping; the channel
// authorizations were fetched from the Authorization Manager within the last two refresh periods
// (an edge serving older ones, from its cache, may refuse or allow channels the manager changed);
// the edge's certificate does not expire within the configured margin; and the session-log backlog
// is below 90% of its bound (beyond the bound the oldest records are dropped, so the warning must
// come before the loss, not with it).
//
// Everything is read from the edge's metrics (edge_metrics.h), so readiness and the exported
// figures never disagree. Evaluation is pure and cheap: a scrape thread or the network loop may
// run it.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace mce::monitoring {

inline constexpr std::int64_t kDefaultCertificateMarginDays = 7;

struct ReadinessPolicy {
  std::chrono::seconds refresh_period{60};
  std::int64_t certificate_margin_days = kDefaultCertificateMarginDays;
};

// What readiness is decided on. Times in seconds since the Unix epoch, 0 when not known.
struct ReadinessInputs {
  bool registered = false;
  bool listening = false;
  std::int64_t authorizations_refresh_time = 0;
  bool authorizations_from_cache = false;
  std::int64_t certificate_expiry_time = 0;
  std::uint64_t backlog_spool_bytes = 0;
  std::uint64_t backlog_memory_bytes = 0;
  std::uint64_t backlog_max_bytes = 0;  // 0: no bound known (no delivery yet)
};

struct Check {
  std::string
      name;  // registered, listening, authorizations_fresh, certificate_valid, backlog_below_bound
  bool ok = false;
};

struct Readiness {
  bool ready = false;
  std::vector<Check> checks;         // every check, in a fixed order
  std::vector<std::string> reasons;  // one sentence per failed check
};

// The inputs as the edge's metrics hold them now.
ReadinessInputs readiness_inputs_from_metrics();

Readiness evaluate_readiness(const ReadinessInputs& inputs, const ReadinessPolicy& policy,
                             std::int64_t now_seconds);

// {"ready":false,"checks":{"registered":true,...},"reasons":["..."]}
std::string readiness_json(const Readiness& readiness);

}  // namespace mce::monitoring
