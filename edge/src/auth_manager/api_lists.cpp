#include "auth_manager/api_lists.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "debug_logging/debug_logging.h"
#include "metrics/edge_metrics.h"
#include "registration/registration_manager.h"

namespace mce::auth {
namespace {

using log::Category;
using nlohmann::json;
using nlohmann::ordered_json;

// A JSON value as a log line shows it: strings without quotes, anything else as JSON.
std::string shown(const json& v) {
  return v.is_string() ? v.get<std::string>() : v.dump();
}

Result<json> member_array(const std::string& body, const char* member) {
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return make_error("response is not valid JSON");
  if (!doc.is_object()) return make_error("response is not a JSON object");
  auto it = doc.find(member);
  if (it == doc.end()) return make_error(fmt::format("missing field `{}`", member));
  if (!it->is_array()) return make_error(fmt::format("field `{}` is not an array", member));
  return std::move(*it);
}

Result<void> require(const json& record, const char* key, bool (json::*is_type)() const noexcept,
                     const char* type_name, std::size_t index) {
  auto it = record.find(key);
  if (it == record.end()) {
    return make_error(fmt::format("record {}: missing field `{}`", index, key));
  }
  if (!((*it).*is_type)()) {
    return make_error(fmt::format("record {}: field `{}` is not {}", index, key, type_name));
  }
  return {};
}

constexpr const char* kNonNegative = "a non-negative integer";

void log_list_failure(const char* what, const std::string& error) {
  MCE_LOG_ERROR(Category::BaseWebtransport,
                "[BASE WEBTRANSPORT] [{}] Invalid {} response from Authorization Manager: {}", what,
                error);
}

}  // namespace

std::filesystem::path default_cache_path() {
  return std::filesystem::path(kInstallDirectory) / "api_cache.json";
}

Result<std::vector<EdgeInfo>> parse_edges_body(const std::string& body) {
  auto records = member_array(body, "edges");
  if (!records) return records.error();
  // Every record is checked before any is used: a bad record fails the whole list.
  for (std::size_t i = 0; i < records->size(); ++i) {
    const json& r = (*records)[i];
    if (!r.is_object()) return make_error(fmt::format("record {}: not an object", i));
    for (const char* key : {"uuid", "edge_name", "edge_address_or_hostname"}) {
      if (auto ok = require(r, key, &json::is_string, "a string", i); !ok) return ok.error();
    }
    if (auto ok = require(r, "edge_port", &json::is_number_unsigned, kNonNegative, i); !ok) {
      return ok.error();
    }
  }
  std::vector<EdgeInfo> edges;
  edges.reserve(records->size());
  for (const json& r : *records) {
    const auto port = r["edge_port"].get<std::uint64_t>();
    MCE_LOG_DEBUG(
        Category::BaseWebtransport,
        "[BASE WEBTRANSPORT] [{}] Edge UUID: {}, Name: {}, AddressOrHostname: {}, Port: {}",
        shown(r["uuid"]), shown(r["edge_name"]), shown(r["edge_address_or_hostname"]), port);
    EdgeInfo edge;
    edge.uuid = r["uuid"].get<std::string>();
    edge.edge_endpoint = fmt::format("https://{}:{}", edge.uuid, port);
    edge.edge_address_or_hostname = r["edge_address_or_hostname"].get<std::string>();
    edge.edge_port = static_cast<std::uint16_t>(port & 0xffff);
    edges.push_back(std::move(edge));
  }
  return edges;
}

Result<std::vector<ChannelAuthorization>> parse_channel_authorizations_body(
    const std::string& body) {
  auto records = member_array(body, "channel_authorizations");
  if (!records) return records.error();
  for (std::size_t i = 0; i < records->size(); ++i) {
    const json& r = (*records)[i];
    if (!r.is_object()) return make_error(fmt::format("record {}: not an object", i));
    for (const char* key : {"uuid", "client", "resource"}) {
      if (auto ok = require(r, key, &json::is_string, "a string", i); !ok) return ok.error();
    }
    if (auto ok = require(r, "protocol", &json::is_number_unsigned, kNonNegative, i); !ok) {
      return ok.error();
    }
    auto port = r.find("destination_port");
    if (port != r.end() && !port->is_null() && !port->is_number_unsigned()) {
      return make_error(
          fmt::format("record {}: field `destination_port` is not {} or null", i, kNonNegative));
    }
  }
  std::vector<ChannelAuthorization> list;
  list.reserve(records->size());
  for (const json& r : *records) {
    std::optional<std::uint64_t> raw_port;
    if (auto port = r.find("destination_port"); port != r.end() && port->is_number_unsigned()) {
      raw_port = port->get<std::uint64_t>();
    }
    MCE_LOG_DEBUG(
        Category::BaseWebtransport,
        "[BASE WEBTRANSPORT] [{}] Channel Authorization - Channel UUID: {}, Initiator End "
        "UUID: {}, Responder End UUID: {}, Protocol: {}, Destination Port: {}",
        shown(r["uuid"]), shown(r["client"]), shown(r["resource"]), shown(r["protocol"]),
        raw_port ? fmt::format("Some({})", *raw_port) : std::string("None"));
    ChannelAuthorization a;
    a.channel_uuid = r["uuid"].get<std::string>();
    a.initiator_end_uuid = r["client"].get<std::string>();
    a.responder_end_uuid = r["resource"].get<std::string>();
    a.protocol = static_cast<std::uint8_t>(r["protocol"].get<std::uint64_t>() & 0xff);
    // 0 means "no port" on the wire; any other value keeps its low 16 bits (65536 becomes 0).
    if (raw_port && *raw_port != 0)
      a.destination_port = static_cast<std::uint16_t>(*raw_port & 0xffff);
    list.push_back(std::move(a));
  }
  return list;
}

std::optional<std::vector<EdgeInfo>> get_edges(const HttpClient& client, std::string_view endpoint,
                                               TokenHolder& holder) {
  const std::string url = fmt::format("{}/api/edge?revoked=false&valid=true", endpoint);
  MCE_LOG_INFO(Category::BaseWebtransport,
               "[BASE WEBTRANSPORT] [{}] Getting edges from Authorization Manager at {}", url);
  static constexpr FetchTexts kTexts{
      "[BASE WEBTRANSPORT] [{}] Error retrieving edges from Authorization Manager: {}",
      "[BASE WEBTRANSPORT] [{}] Received 401 from edge endpoint, attempting authentication...",
      "[BASE WEBTRANSPORT] [{}] Error retrieving edges after authentication: {}",
      "[BASE WEBTRANSPORT] [{}] Failed to retrieve edges after authentication: {}",
      "[BASE WEBTRANSPORT] [{}] Failed to retrieve edges from Authorization Manager: {}",
  };
  auto response = authorized_fetch(client, endpoint, url, holder, kTexts);
  if (!response) return std::nullopt;
  MCE_LOG_INFO(Category::BaseWebtransport,
               "[BASE WEBTRANSPORT] [{}] Successfully retrieved edges from Authorization Manager");
  auto edges = parse_edges_body(response->body);
  if (!edges) {
    log_list_failure("edge list", edges.message());
    return std::nullopt;
  }
  return std::move(*edges);
}

std::optional<std::vector<ChannelAuthorization>> get_channel_authorizations(
    const HttpClient& client, std::string_view endpoint, TokenHolder& holder) {
  const std::string url =
      fmt::format("{}/api/channel-authorization?revoked=false&valid=true", endpoint);
  MCE_LOG_INFO(Category::BaseWebtransport,
               "[BASE WEBTRANSPORT] [{}] Getting channel authorizations from Authorization Manager "
               "at {}",
               url);
  static constexpr FetchTexts kTexts{
      "[BASE WEBTRANSPORT] [{}] Error retrieving channel authorizations from Authorization "
      "Manager: {}",
      "[BASE WEBTRANSPORT] [{}] Received 401 from channel-authorization endpoint, attempting "
      "authentication...",
      "[BASE WEBTRANSPORT] [{}] Error retrieving channel authorizations after authentication: {}",
      "[BASE WEBTRANSPORT] [{}] Failed to retrieve channel authorizations after authentication: "
      "{}",
      "[BASE WEBTRANSPORT] [{}] Failed to retrieve channel authorizations from Authorization "
      "Manager: {}",
  };
  auto response = authorized_fetch(client, endpoint, url, holder, kTexts);
  if (!response) return std::nullopt;
  MCE_LOG_INFO(Category::BaseWebtransport,
               "[BASE WEBTRANSPORT] [{}] Successfully retrieved channel authorizations from "
               "Authorization Manager");
  auto list = parse_channel_authorizations_body(response->body);
  if (!list) {
    log_list_failure("channel authorization", list.message());
    return std::nullopt;
  }
  return std::move(*list);
}

std::string serialize_cache(const ApiCache& cache) {
  ordered_json doc = ordered_json::object();
  doc["edges"] = ordered_json::array();
  for (const auto& e : cache.edges) {
    ordered_json item = ordered_json::object();
    item["uuid"] = e.uuid;
    item["edge_endpoint"] = e.edge_endpoint;
    item["edge_address_or_hostname"] = e.edge_address_or_hostname;
    item["edge_port"] = e.edge_port;
    doc["edges"].push_back(std::move(item));
  }
  doc["channel_authorizations"] = ordered_json::array();
  for (const auto& a : cache.channel_authorizations) {
    doc["channel_authorizations"].push_back(to_json(a));
  }
  // Texts from the server are kept as they are; bytes that are not UTF-8 are replaced rather than
  // making the whole cache unwritable.
  return doc.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

Result<ApiCache> parse_cache(std::string_view text) {
  json doc = json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return make_error("not valid JSON");
  if (!doc.is_object()) return make_error("not a JSON object");
  ApiCache cache;
  auto edges = doc.find("edges");
  if (edges == doc.end() || !edges->is_array()) return make_error("missing array `edges`");
  auto auths = doc.find("channel_authorizations");
  if (auths == doc.end() || !auths->is_array()) {
    return make_error("missing array `channel_authorizations`");
  }
  auto number = [](const json& r, const char* key, std::uint64_t max,
                   std::size_t i) -> Result<std::uint64_t> {
    auto it = r.find(key);
    if (it == r.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > max) {
      return make_error(fmt::format("record {}: field `{}` missing or out of range", i, key));
    }
    return it->get<std::uint64_t>();
  };
  for (std::size_t i = 0; i < edges->size(); ++i) {
    const json& r = (*edges)[i];
    if (!r.is_object()) return make_error(fmt::format("edge {}: not an object", i));
    for (const char* key : {"uuid", "edge_endpoint", "edge_address_or_hostname"}) {
      if (auto ok = require(r, key, &json::is_string, "a string", i); !ok) return ok.error();
    }
    auto port = number(r, "edge_port", 0xffff, i);
    if (!port) return port.error();
    cache.edges.push_back(EdgeInfo{
        r["uuid"].get<std::string>(), r["edge_endpoint"].get<std::string>(),
        r["edge_address_or_hostname"].get<std::string>(), static_cast<std::uint16_t>(*port)});
  }
  for (std::size_t i = 0; i < auths->size(); ++i) {
    const json& r = (*auths)[i];
    if (!r.is_object())
      return make_error(fmt::format("channel authorization {}: not an object", i));
    for (const char* key : {"channel_uuid", "initiator_end_uuid", "responder_end_uuid"}) {
      if (auto ok = require(r, key, &json::is_string, "a string", i); !ok) return ok.error();
    }
    auto protocol = number(r, "protocol", 0xff, i);
    if (!protocol) return protocol.error();
    ChannelAuthorization a;
    a.channel_uuid = r["channel_uuid"].get<std::string>();
    a.initiator_end_uuid = r["initiator_end_uuid"].get<std::string>();
    a.responder_end_uuid = r["responder_end_uuid"].get<std::string>();
    a.protocol = static_cast<std::uint8_t>(*protocol);
    if (auto it = r.find("destination_port"); it != r.end() && !it->is_null()) {
      auto port = number(r, "destination_port", 0xffff, i);
      if (!port) return port.error();
      a.destination_port = static_cast<std::uint16_t>(*port);
    }
    cache.channel_authorizations.push_back(std::move(a));
  }
  return cache;
}

std::optional<ApiCache> load_cache(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) {
    MCE_LOG_INFO(Category::BaseWebtransport,
                 "[BASE WEBTRANSPORT] [{}] No API cache file found at {}", path.string());
    return std::nullopt;
  }
  auto cache = parse_cache(text.str());
  if (!cache) {
    MCE_LOG_ERROR(Category::BaseWebtransport,
                  "[BASE WEBTRANSPORT] [{}] Failed to parse API cache file: {}", cache.message());
    return std::nullopt;
  }
  MCE_LOG_INFO(Category::BaseWebtransport, "[BASE WEBTRANSPORT] [{}] Loaded API cache from {}",
               path.string());
  return std::move(*cache);
}

namespace {

// Write to a temporary file beside the target, flush it to disk, then rename over the target: a
// crash leaves either the old or the new cache, never a cut-off one. The cache names every end
// and channel the edge serves: like the other state files it is readable by the edge's user only
// (mode 0600 whatever the umask). Whatever lies at the temporary name (a file a crash left, a
// symbolic link planted there) is removed first, not written through.
Result<void> replace_file(const std::filesystem::path& path, const std::string& text) {
  const auto tmp =
      path.parent_path() / fmt::format(".{}.tmp-{}", path.filename().string(), ::getpid());
  (void)::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return make_error(fmt::format("{}: {}", tmp.string(), std::strerror(errno)));
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return make_error(std::strerror(err));
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return make_error(std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return make_error(std::strerror(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return make_error(std::strerror(err));
  }
  // Make the rename itself durable.
  if (const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace

void save_cache(const std::vector<EdgeInfo>& edges,
                const std::vector<ChannelAuthorization>& channel_authorizations,
                const std::filesystem::path& path) {
  std::string text;
  try {
    text = serialize_cache(ApiCache{edges, channel_authorizations});
  } catch (const std::exception& e) {
    MCE_LOG_ERROR(Category::BaseWebtransport,
                  "[BASE WEBTRANSPORT] [{}] Failed to serialize API cache: {}", e.what());
    return;
  }
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  if (auto written = replace_file(path, text); !written) {
    MCE_LOG_ERROR(Category::BaseWebtransport,
                  "[BASE WEBTRANSPORT] [{}] Failed to write API cache file: {}", written.message());
    return;
  }
  MCE_LOG_INFO(Category::BaseWebtransport, "[BASE WEBTRANSPORT] [{}] API cache saved to {}",
               path.string());
}

void note_authorizations(std::size_t count, std::int64_t fetched_at) {
  auto& m = metrics::edge();
  m.authorizations_loaded.set(static_cast<std::int64_t>(count));
  m.authorizations_refresh_time.set(fetched_at);
  m.authorizations_from_cache.set(0);
}

void note_authorizations_kept() {
  metrics::edge().authorizations_from_cache.set(1);
}

InitialLoad initial_load(const HttpClient& client, std::string_view endpoint, TokenHolder& holder,
                         const std::filesystem::path& cache_path) {
  auto edges = get_edges(client, endpoint, holder);
  auto auths = get_channel_authorizations(client, endpoint, holder);
  if (auths) {
    note_authorizations(auths->size(), static_cast<std::int64_t>(std::time(nullptr)));
  }
  if (edges && auths) {
    save_cache(*edges, *auths, cache_path);
    return {std::move(*edges), std::move(*auths)};
  }
  MCE_LOG_WARN(Category::BaseWebtransport,
               "[BASE WEBTRANSPORT] [{}] Initial API fetch failed, attempting to load from file "
               "cache...");
  InitialLoad result;
  auto cache = load_cache(cache_path);
  if (!cache) {
    MCE_LOG_WARN(Category::BaseWebtransport,
                 "[BASE WEBTRANSPORT] [{}] No file cache available, starting with empty data");
  } else {
    MCE_LOG_INFO(Category::BaseWebtransport,
                 "[BASE WEBTRANSPORT] [{}] Loaded {} edges and {} channel authorizations from file "
                 "cache",
                 cache->edges.size(), cache->channel_authorizations.size());
    result.edges = std::move(cache->edges);
    result.channel_authorizations = std::move(cache->channel_authorizations);
  }
  if (edges) result.edges = std::move(*edges);
  if (auths) {
    result.channel_authorizations = std::move(*auths);
  } else {
    metrics::edge().authorizations_loaded.set(
        static_cast<std::int64_t>(result.channel_authorizations.size()));
    note_authorizations_kept();
  }
  return result;
}

}  // namespace mce::auth
