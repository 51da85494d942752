#pragma once
// The edge list and the channel authorizations from the Authorization Manager, the API cache file
// that lets an edge start with the last known lists when the server is unreachable, and the
// initial load of start-up.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth_manager/http_client.h"
#include "auth_manager/tokens.h"
#include "authorizations/channel_mapper.h"
#include "common/result.h"

namespace mce::auth {

struct EdgeInfo {
  std::string uuid;
  std::string edge_endpoint;  // "https://" + uuid + ":" + port as the server sent it
  std::string edge_address_or_hostname;
  std::uint16_t edge_port = 0;

  bool operator==(const EdgeInfo&) const = default;
};

struct ApiCache {
  std::vector<EdgeInfo> edges;
  std::vector<ChannelAuthorization> channel_authorizations;

  bool operator==(const ApiCache&) const = default;
};

// /opt/mossyconduit-edge/api_cache.json
std::filesystem::path default_cache_path();

// Parsing of 2xx list bodies. A body that is not JSON, lacks the member array, or holds a record
// with a missing key or a value of the wrong type is an error: no partial list.
Result<std::vector<EdgeInfo>> parse_edges_body(const std::string& body);
Result<std::vector<ChannelAuthorization>> parse_channel_authorizations_body(
    const std::string& body);

// GET endpoint + "/api/edge?revoked=false&valid=true" (endpoint as stored) through the 401 rule.
std::optional<std::vector<EdgeInfo>> get_edges(const HttpClient& client, std::string_view endpoint,
                                               TokenHolder& holder);
std::optional<std::vector<ChannelAuthorization>> get_channel_authorizations(
    const HttpClient& client, std::string_view endpoint, TokenHolder& holder);

// The cache file text: two-space indentation, members in fixed order, no line feed at the end.
std::string serialize_cache(const ApiCache& cache);
Result<ApiCache> parse_cache(std::string_view text);

// Missing, unreadable or invalid files are logged and give nullopt.
std::optional<ApiCache> load_cache(const std::filesystem::path& path = default_cache_path());
// Replaces the file atomically (temporary file, fsync, rename); failures are logged only.
void save_cache(const std::vector<EdgeInfo>& edges,
                const std::vector<ChannelAuthorization>& channel_authorizations,
                const std::filesystem::path& path = default_cache_path());

// What the metrics and the readiness check know of the authorizations in use: `count` of them,
// fetched from the Authorization Manager at `fetched_at` (seconds since the Unix epoch).
void note_authorizations(std::size_t count, std::int64_t fetched_at);
// The fetch failed: the edge goes on with the authorizations it had.
void note_authorizations_kept();

struct InitialLoad {
  std::vector<EdgeInfo> edges;
  std::vector<ChannelAuthorization> channel_authorizations;
};

// Both lists from the server (then cached), else from the cache where a fetch failed, else empty.
InitialLoad initial_load(const HttpClient& client, std::string_view endpoint, TokenHolder& holder,
                         const std::filesystem::path& cache_path = default_cache_path());

}  // namespace mce::auth
