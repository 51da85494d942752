#include "monitoring/readiness.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "monitoring/health_socket.h"

namespace mce::monitoring {
namespace {

constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::int64_t kDay = 86'400;

// An edge in good order: registered, listening, fetched a few seconds ago, a certificate valid for
// a year and an empty backlog.
ReadinessInputs healthy() {
  ReadinessInputs in;
  in.registered = true;
  in.listening = true;
  in.authorizations_refresh_time = kNow - 5;
  in.certificate_expiry_time = kNow + 365 * kDay;
  in.backlog_max_bytes = 1000;
  return in;
}

TEST(Readiness, AnEdgeInGoodOrderIsReadyWithEveryCheckListed) {
  const Readiness r = evaluate_readiness(healthy(), {}, kNow);
  EXPECT_TRUE(r.ready);
  EXPECT_TRUE(r.reasons.empty());
  EXPECT_EQ(readiness_json(r),
            R"({"ready":true,"checks":{"registered":true,"listening":true,)"
            R"("authorizations_fresh":true,"certificate_valid":true,"backlog_below_bound":true},)"
            R"("reasons":[]})");
}

// Each case breaks one thing of an edge in good order: exactly that check fails, with its reason.
TEST(Readiness, EachFailedCheckMakesItNotReadyAndSaysWhy) {
  struct Case {
    const char* what;
    std::function<void(ReadinessInputs&)> change;
    const char* check;
    const char* reason;
  };
  const ReadinessPolicy policy{std::chrono::seconds(60), 7};
  const Case cases[] = {
      {"unregistered", [](auto& in) { in.registered = false; }, "registered",
       "not registered: waiting for a registration record"},
      {"not listening", [](auto& in) { in.listening = false; }, "listening",
       "not listening for ends (starting or stopping)"},
      {"fetched three periods ago", [](auto& in) { in.authorizations_refresh_time = kNow - 180; },
       "authorizations_fresh",
       "channel authorizations last fetched 180 s ago (limit 120 s: two refresh periods)"},
      {"started on the cache",
       [](auto& in) {
         in.authorizations_refresh_time = 0;
         in.authorizations_from_cache = true;
       },
       "authorizations_fresh",
       "channel authorizations not fetched from the Authorization Manager since the start: "
       "serving the cache file's, if any"},
      {"certificate within the margin",
       [](auto& in) { in.certificate_expiry_time = kNow + 3 * kDay + 10; }, "certificate_valid",
       "the edge's certificate expires in 3 days (margin 7 days)"},
      {"certificate expired", [](auto& in) { in.certificate_expiry_time = kNow - 2 * kDay; },
       "certificate_valid", "the edge's certificate expired 2 days ago"},
      {"certificate unknown", [](auto& in) { in.certificate_expiry_time = 0; }, "certificate_valid",
       "the edge's certificate is not known yet"},
      {"spool at 90%", [](auto& in) { in.backlog_spool_bytes = 900; }, "backlog_below_bound",
       "the session-log backlog holds 900 bytes, 90% or more of its bound of 1000 bytes: the "
       "oldest records are dropped at the bound"},
      {"memory at the bound", [](auto& in) { in.backlog_memory_bytes = 1000; },
       "backlog_below_bound",
       "the session-log backlog holds 1000 bytes, 90% or more of its bound of 1000 bytes: the "
       "oldest records are dropped at the bound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReadinessInputs in = healthy();
    c.change(in);
    const Readiness r = evaluate_readiness(in, policy, kNow);
    EXPECT_FALSE(r.ready);
    ASSERT_EQ(r.reasons.size(), 1u);
    EXPECT_EQ(r.reasons[0], c.reason);
    for (const auto& check : r.checks) EXPECT_EQ(check.ok, check.name != c.check) << check.name;
  }
}

// The limits themselves still pass: two refresh periods exactly, a margin that is just kept, a
// backlog just under 90%; a longer period stretches the limit.
TEST(Readiness, TheLimitsThemselvesAreStillReady) {
  const struct {
    const char* what;
    std::function<void(ReadinessInputs&)> change;
    ReadinessPolicy policy;
  } cases[] = {
      {"two periods",
       [](auto& in) { in.authorizations_refresh_time = kNow - 120; },
       {std::chrono::seconds(60), 7}},
      {"longer period",
       [](auto& in) { in.authorizations_refresh_time = kNow - 500; },
       {std::chrono::seconds(300), 7}},
      {"just outside the margin",
       [](auto& in) { in.certificate_expiry_time = kNow + 7 * kDay + 1; },
       {std::chrono::seconds(60), 7}},
      {"margin 0, not expired",
       [](auto& in) { in.certificate_expiry_time = kNow + 1; },
       {std::chrono::seconds(60), 0}},
      {"backlog under 90%",
       [](auto& in) { in.backlog_spool_bytes = 899; },
       {std::chrono::seconds(60), 7}},
      {"no delivery yet",
       [](auto& in) { in.backlog_max_bytes = 0; },
       {std::chrono::seconds(60), 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReadinessInputs in = healthy();
    c.change(in);
    const Readiness r = evaluate_readiness(in, c.policy, kNow);
    EXPECT_TRUE(r.ready) << (r.reasons.empty() ? "" : r.reasons[0]);
  }
}

TEST(Readiness, AnEdgeThatKnowsNothingYetFailsEveryCheckButTheBacklog) {
  ReadinessInputs in;  // nothing known: every check fails
  const Readiness r = evaluate_readiness(in, {}, kNow);
  EXPECT_EQ(r.reasons.size(), 4u);  // the backlog has no bound yet
  const std::string json = readiness_json(r);
  EXPECT_EQ(json.rfind(R"({"ready":false,"checks":{"registered":false,)", 0), 0u) << json;
  EXPECT_NE(json.find(R"("the edge's certificate is not known yet")"), std::string::npos) << json;
}

TEST(HealthDocument, IsTheReadinessDocumentSayingTheLoopAnswered) {
  const std::string doc = health_document({}, kNow);
  EXPECT_EQ(doc.rfind(R"({"healthy":true,"ready":)", 0), 0u) << doc;
  EXPECT_EQ(doc.back(), '}');
}

}  // namespace
}  // namespace mce::monitoring
