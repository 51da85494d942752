#include "monitoring/readiness.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "metrics/edge_metrics.h"

namespace mce::monitoring {

namespace {

constexpr std::int64_t kDay = 86'400;

std::uint64_t non_negative(std::int64_t v) {
  return v > 0 ? static_cast<std::uint64_t>(v) : 0;
}

// "3 days", "1 day"
std::string days(std::int64_t n) {
  return fmt::format("{} day{}", n, n == 1 ? "" : "s");
}

}  // namespace

ReadinessInputs readiness_inputs_from_metrics() {
  const auto& m = metrics::edge();
  ReadinessInputs in;
  in.registered = m.registered.value() != 0;
  in.listening = m.listening.value() != 0;
  in.authorizations_refresh_time = m.authorizations_refresh_time.value();
  in.authorizations_from_cache = m.authorizations_from_cache.value() != 0;
  in.certificate_expiry_time = m.certificate_expiry_time.value();
  in.backlog_spool_bytes =
      non_negative(m.session_log_backlog_bytes[metrics::BacklogPlace::Spool].value());
  in.backlog_memory_bytes =
      non_negative(m.session_log_backlog_bytes[metrics::BacklogPlace::Memory].value());
  in.backlog_max_bytes = non_negative(m.session_log_backlog_max_bytes.value());
  return in;
}

Readiness evaluate_readiness(const ReadinessInputs& in, const ReadinessPolicy& policy,
                             std::int64_t now) {
  Readiness r;
  const auto check = [&r](const char* name, bool ok, std::string reason) {
    r.checks.push_back(Check{name, ok});
    if (!ok) r.reasons.push_back(std::move(reason));
  };

  check("registered", in.registered, "not registered: waiting for a registration record");
  check("listening", in.listening, "not listening for ends (starting or stopping)");

  const std::int64_t limit = 2 * static_cast<std::int64_t>(policy.refresh_period.count());
  if (in.authorizations_refresh_time <= 0) {
    check("authorizations_fresh", false,
          in.authorizations_from_cache
              ? "channel authorizations not fetched from the Authorization Manager since the "
                "start: serving the cache file's, if any"
              : "channel authorizations not fetched from the Authorization Manager yet");
  } else {
    const std::int64_t age = now - in.authorizations_refresh_time;
    check("authorizations_fresh", age <= limit,
          fmt::format("channel authorizations last fetched {} s ago (limit {} s: two refresh "
                      "periods)",
                      age, limit));
  }

  if (in.certificate_expiry_time <= 0) {
    check("certificate_valid", false, "the edge's certificate is not known yet");
  } else {
    const std::int64_t left = in.certificate_expiry_time - now;
    const std::int64_t margin = policy.certificate_margin_days * kDay;
    std::string reason;
    if (left <= 0) {
      reason = fmt::format("the edge's certificate expired {} ago", days(-left / kDay));
    } else {
      reason = fmt::format("the edge's certificate expires in {} (margin {})", days(left / kDay),
                           days(policy.certificate_margin_days));
    }
    check("certificate_valid", left > margin, std::move(reason));
  }

  // Each place has the same bound; the fuller one decides.
  const std::uint64_t used = std::max(in.backlog_spool_bytes, in.backlog_memory_bytes);
  const bool below = in.backlog_max_bytes == 0 || used < in.backlog_max_bytes / 10 * 9;
  check("backlog_below_bound", below,
        fmt::format("the session-log backlog holds {} bytes, 90% or more of its bound of {} "
                    "bytes: the oldest records are dropped at the bound",
                    used, in.backlog_max_bytes));

  r.ready = r.reasons.empty();
  return r;
}

std::string readiness_json(const Readiness& readiness) {
  nlohmann::ordered_json doc;
  doc["ready"] = readiness.ready;
  nlohmann::ordered_json checks = nlohmann::ordered_json::object();
  for (const auto& c : readiness.checks) checks[c.name] = c.ok;
  doc["checks"] = std::move(checks);
  doc["reasons"] = readiness.reasons;
  return doc.dump();
}

}  // namespace mce::monitoring
