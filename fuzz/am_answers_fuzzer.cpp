// The Authorization Manager's answers as the edge reads them: the token, the edge list, the channel
// authorizations, the registration answer, the own-registration check and the renewal answer. The
// first byte picks the answer; the rest is the body. Answers that change the registration record
// go through a record in a scratch directory, and a restart is only counted.

#include "auth_manager/api_lists.h"
#include "auth_manager/periodic_refresh.h"
#include "auth_manager/registration.h"
#include "auth_manager/tokens.h"
#include "fuzz_files.h"
#include "fuzz_support.h"

using namespace mce;

namespace {

auth::RefreshEnvironment scratch_environment(int& restarts) {
  const auto& scratch = fuzz::scratch();
  auth::RefreshEnvironment env;
  const auto record = scratch.dir() / "registration.json";
  const auto machine_id = scratch.machine_id();
  env.load_record = [record, machine_id] { return EdgeRegistrationManager(record, machine_id); };
  env.restart = [&restarts] { ++restarts; };
  env.cache_path = scratch.dir() / "api_cache.json";
  env.now_seconds = [] { return std::int64_t{1'800'000'000}; };
  return env;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::silence_edge_log();
  if (size == 0) return 0;
  const std::uint8_t which = data[0] % 6;
  const std::string body(fuzz::as_text(data + 1, size - 1));
  switch (which) {
    case 0:
      (void)auth::parse_token_answer(body);
      break;
    case 1: {
      auto edges = auth::parse_edges_body(body);
      if (edges) {
        // What was accepted can be cached and read back.
        auth::ApiCache cache{edges.value(), {}};
        auto back = auth::parse_cache(auth::serialize_cache(cache));
        FUZZ_CHECK(back.ok() && back.value() == cache);
      }
      break;
    }
    case 2: {
      auto authorizations = auth::parse_channel_authorizations_body(body);
      if (authorizations) {
        auth::ApiCache cache{{}, authorizations.value()};
        auto back = auth::parse_cache(auth::serialize_cache(cache));
        FUZZ_CHECK(back.ok() && back.value() == cache);
      }
      break;
    }
    case 3:
      (void)auth::parse_registration_answer(body);
      break;
    case 4: {
      int restarts = 0;
      auth::process_own_registration_response(body, scratch_environment(restarts));
      FUZZ_CHECK(restarts <= 1);
      break;
    }
    case 5: {
      int restarts = 0;
      const auto env = scratch_environment(restarts);
      auth::process_renewal_response(body, "https://am.example.test", env);
      FUZZ_CHECK(restarts <= 1);
      break;
    }
  }
  return 0;
}
