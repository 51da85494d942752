#include "auth_manager/tokens.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "debug_logging/debug_logging.h"

namespace mce::auth {
namespace {

using log::Category;

// The caller's texts are runtime strings; the level name is their first argument.
template <typename... Args>
void log_at(log::Level level, const char* tmpl, Args&&... args) {
  if (log::enabled(Category::BaseWebtransport, level)) {
    log::log_with_timestamp(
        fmt::format(fmt::runtime(tmpl), log::level_name(level), std::forward<Args>(args)...));
  }
}

}  // namespace

std::optional<std::string> parse_token_answer(std::string_view body) {
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto it = doc.find("token");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string trim_endpoint(std::string_view endpoint) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  return std::string(endpoint);
}

std::string token_url(std::string_view endpoint) {
  return fmt::format("{}/auth/token", trim_endpoint(endpoint));
}

std::optional<std::string> obtain_token(std::string_view endpoint, const HttpClient& client) {
  const std::string url = token_url(endpoint);
  MCE_LOG_INFO(Category::BaseWebtransport, "[BASE WEBTRANSPORT] [{}] Obtaining token via {}", url);
  auto response = client.get(url);
  if (!response) {
    MCE_LOG_ERROR(Category::BaseWebtransport,
                  "[BASE WEBTRANSPORT] [{}] Error obtaining token at {}: {}", url,
                  response.message());
    return std::nullopt;
  }
  if (!response->success()) {
    MCE_LOG_ERROR(Category::BaseWebtransport,
                  "[BASE WEBTRANSPORT] [{}] Token request failed at {}: {}", url,
                  status_text(response->status));
    return std::nullopt;
  }
  if (auto token = parse_token_answer(response->body)) {
    MCE_LOG_INFO(Category::BaseWebtransport,
                 "[BASE WEBTRANSPORT] [{}] Successfully obtained token via {}", url);
    return token;
  }
  MCE_LOG_ERROR(Category::BaseWebtransport,
                "[BASE WEBTRANSPORT] [{}] Token not found in response from {}: {}", url,
                response->body);
  return std::nullopt;
}

std::optional<std::string> refresh_token(std::string_view endpoint, const HttpClient& client,
                                         const std::string& current_token) {
  const std::string url = token_url(endpoint);
  MCE_LOG_INFO(Category::BaseWebtransport, "[BASE WEBTRANSPORT] [{}] Refreshing token via {}", url);
  HttpRequest request;
  request.method = "PUT";
  request.url = url;
  request.headers.emplace_back("Authorization", fmt::format("Bearer {}", current_token));
  auto response = client.send(request);
  if (!response) {
    MCE_LOG_ERROR(Category::BaseWebtransport, "[BASE WEBTRANSPORT] [{}] Error refreshing token: {}",
                  response.message());
    return std::nullopt;
  }
  if (!response->success()) {
    MCE_LOG_ERROR(Category::BaseWebtransport, "[BASE WEBTRANSPORT] [{}] Token refresh failed: {}",
                  status_text(response->status));
    return std::nullopt;
  }
  if (auto token = parse_token_answer(response->body)) {
    MCE_LOG_INFO(Category::BaseWebtransport,
                 "[BASE WEBTRANSPORT] [{}] Successfully refreshed token");
    return token;
  }
  MCE_LOG_ERROR(Category::BaseWebtransport,
                "[BASE WEBTRANSPORT] [{}] Token not found in refresh response: {}", response->body);
  return std::nullopt;
}

bool authenticate(std::string_view endpoint, const HttpClient& client, TokenHolder& holder) {
  if (const auto held = holder.get()) {
    if (auto token = refresh_token(endpoint, client, *held)) {
      holder.set(std::move(*token));
      return true;
    }
  }
  if (auto token = obtain_token(endpoint, client)) {
    holder.set(std::move(*token));
    return true;
  }
  return false;
}

HttpRequest authorized_get(std::string url, const std::optional<std::string>& token) {
  HttpRequest request;
  request.url = std::move(url);
  if (token) request.headers.emplace_back("Authorization", fmt::format("Bearer {}", *token));
  return request;
}

void log_unauthorized_body(const HttpResponse& response) {
  std::string lower = response.body;
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower.find("expired") != std::string::npos) {
    MCE_LOG_INFO(Category::BaseWebtransport,
                 "[BASE WEBTRANSPORT] [{}] 401 response (token expired): {}", response.body);
  } else {
    MCE_LOG_INFO(Category::BaseWebtransport,
                 "[BASE WEBTRANSPORT] [{}] 401 response (no token or invalid): {}", response.body);
  }
}

std::optional<HttpResponse> authorized_fetch(const HttpClient& client, std::string_view endpoint,
                                             const std::string& url, TokenHolder& holder,
                                             const FetchTexts& texts) {
  auto first = client.send(authorized_get(url, holder.get()));
  if (!first) {
    log_at(log::Level::Error, texts.transport_error, first.message());
    return std::nullopt;
  }
  if (first->success()) return std::move(*first);
  if (first->status != 401) {
    log_at(log::Level::Error, texts.failed, status_text(first->status));
    return std::nullopt;
  }
  log_at(log::Level::Info, texts.on_401);
  log_unauthorized_body(*first);
  if (!authenticate(endpoint, client, holder)) return std::nullopt;
  auto second = client.send(authorized_get(url, holder.get()));
  if (!second) {
    log_at(log::Level::Error, texts.transport_error_after_auth, second.message());
    return std::nullopt;
  }
  if (second->success()) return std::move(*second);
  log_at(log::Level::Error, texts.failed_after_auth, status_text(second->status));
  return std::nullopt;
}

}  // namespace mce::auth
