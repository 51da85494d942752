#pragma once
// The periodic refresh: once a minute the running edge checks its own registration (a new edge
// name is stored; new CA certificates are stored and the process restarts), watches the expiry of
// its client certificate (renewal at 60 days or fewer; a renewed certificate and key are stored and
// the process restarts), and fetches the edge list and the channel authorizations again, applying
// changed authorizations to the ChannelMapper and rewriting the API cache.
//
// Restarting means ending the process with status 0: the supervisor starts it again, and only a
// new start reads the changed registration record.
//
// The cycle's requests block, so each cycle runs on the blocking pool; the schedule itself is a
// timer on the network loop. Cycles never overlap.

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth_manager/api_lists.h"
#include "auth_manager/http_client.h"
#include "auth_manager/tokens.h"
#include "authorizations/channel_mapper.h"
#include "registration/registration_manager.h"

namespace mce::auth {

struct RefreshTiming {
  // The grid of the cycles; the first cycle starts one period after the task starts.
  std::chrono::milliseconds cycle_period{60'000};
};

// A client certificate with this many whole days left, or fewer, is renewed.
inline constexpr std::int64_t kRenewalThresholdDays = 60;

// What the refresh touches outside the Authorization Manager. The defaults are those of the
// service run; tests put the files elsewhere and catch the restart.
struct RefreshEnvironment {
  std::function<EdgeRegistrationManager()> load_record = [] { return EdgeRegistrationManager(); };
  // Ends the process with status 0 so that the supervisor starts it with the new record. Must not
  // return in the service run; a test's replacement may.
  std::function<void()> restart = restart_process;
  std::filesystem::path cache_path = default_cache_path();
  // Wall-clock seconds since the Unix epoch.
  std::function<std::int64_t()> now_seconds = current_time_seconds;

  static void restart_process();
  static std::int64_t current_time_seconds();
};

// The task's memory between cycles: the lists of the last cycle in which they were fetched.
struct RefreshState {
  std::optional<std::vector<EdgeInfo>> previous_edges;
  std::optional<std::vector<ChannelAuthorization>> previous_authorizations;
};

// trimmed endpoint + "/api/registration/edge/" + edge UUID
std::string own_registration_url(std::string_view endpoint, std::string_view edge_uuid);

void check_own_registration(const HttpClient& client, std::string_view endpoint,
                            std::string_view edge_uuid, TokenHolder& holder,
                            const RefreshEnvironment& env = {});
void process_own_registration_response(const std::string& body, const RefreshEnvironment& env = {});

// The notAfter time (seconds since the Unix epoch) of the first certificate of the PEM chain. None
// without any certificate block; an error when the first certificate cannot be parsed.
Result<std::optional<std::int64_t>> certificate_not_after(std::string_view cert_pem);

// Whole days (truncated toward zero, negative once expired) from `now_seconds` to the notAfter
// time of the first certificate of the PEM chain. None without any certificate block; an error
// when the first certificate cannot be parsed.
Result<std::optional<std::int64_t>> certificate_days_left(std::string_view cert_pem,
                                                          std::int64_t now_seconds);

void check_and_renew_certificate(const HttpClient& client, std::string_view endpoint,
                                 std::string_view edge_uuid, const RefreshEnvironment& env = {});
// Applies a renewal answer. The answer holds the new private key: `body` is wiped as soon as it is
// parsed, and every copy of the key is wiped before the restart (which does not return).
void process_renewal_response(std::string body, std::string_view endpoint,
                              const RefreshEnvironment& env = {});

// Step 5 of a cycle, with the outcomes of the two list fetches (none: the fetch failed).
void compare_and_apply(RefreshState& state, const std::optional<std::vector<EdgeInfo>>& edges,
                       const std::optional<std::vector<ChannelAuthorization>>& authorizations,
                       ChannelMapper& channel_mapper, const RefreshEnvironment& env = {});

// One whole cycle, blocking.
void run_refresh_cycle(RefreshState& state, const HttpClient& client, std::string_view endpoint,
                       std::string_view edge_uuid, ChannelMapper& channel_mapper,
                       TokenHolder& holder, const RefreshEnvironment& env = {});

// Runs for the rest of the process. Start it once, detached, on the network loop; each cycle runs
// on `pool`.
asio::awaitable<void> periodic_refresh(asio::thread_pool& pool, std::string endpoint,
                                       std::string edge_uuid, HttpClientPtr client,
                                       ChannelMapper channel_mapper, TokenHolderPtr holder,
                                       RefreshTiming timing = {}, RefreshEnvironment env = {});

}  // namespace mce::auth
