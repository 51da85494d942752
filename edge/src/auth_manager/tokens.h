#pragma once
// Bearer tokens for the Authorization Manager, and the one rule by which every token-protected
// request reacts to a 401: log, re-authenticate, try exactly once more.
//
// Every function here blocks on the network: call from the blocking pool.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "auth_manager/http_client.h"

namespace mce::auth {

// The current bearer token, shared by start-up and the refresh task. The lock is held only to copy
// the value out or to replace it, never while a request is in flight.
class TokenHolder {
 public:
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return token_;
  }
  void set(std::string token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> token_;
};

using TokenHolderPtr = std::shared_ptr<TokenHolder>;

// The "token" member of a token answer (obtain or refresh); none when the body is not a JSON
// object with a string there.
std::optional<std::string> parse_token_answer(std::string_view body);

// The endpoint with every trailing "/" removed.
std::string trim_endpoint(std::string_view endpoint);
// trimmed endpoint + "/auth/token"
std::string token_url(std::string_view endpoint);

std::optional<std::string> obtain_token(std::string_view endpoint, const HttpClient& client);
std::optional<std::string> refresh_token(std::string_view endpoint, const HttpClient& client,
                                         const std::string& current_token);
// Refreshes the held token (or obtains one when none is held or the refresh fails) and stores
// it. On failure the holder keeps what it had.
bool authenticate(std::string_view endpoint, const HttpClient& client, TokenHolder& holder);

// A GET on the URL, with "Authorization: Bearer <token>" when a token is given.
HttpRequest authorized_get(std::string url, const std::optional<std::string>& token);

// Logs the body of a 401, classed by whether it says the token expired.
void log_unauthorized_body(const HttpResponse& response);

// The caller's log texts for the authorized fetch; each holds "[{}]" for the level name and one
// "{}" for its argument, except on_401 which has none.
struct FetchTexts {
  const char* transport_error;
  const char* on_401;
  const char* transport_error_after_auth;
  const char* failed_after_auth;
  const char* failed;
};

// The 401 rule: send; on 401 log, re-authenticate and send once more. Returns the 2xx response;
// every other outcome has been logged and gives nullopt.
std::optional<HttpResponse> authorized_fetch(const HttpClient& client, std::string_view endpoint,
                                             const std::string& url, TokenHolder& holder,
                                             const FetchTexts& texts);

}  // namespace mce::auth
