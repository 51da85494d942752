/*
 * Checks the token helpers: the URLs derived from an endpoint, the bearer header on a GET request,
 * the log line for a 401 body, and the holder of the current token. An empty token counts as a
 * token throughout, distinct from having none.
 */
#include "auth_manager/tokens.h"

#include <gtest/gtest.h>

#include "auth_manager/session_log_context.h"

namespace mce::auth {
namespace {

TEST(Tokens, UrlsDropEveryTrailingSlash) {
  for (const char* endpoint : {"https://am:1", "https://am:1/", "https://am:1///"}) {
    EXPECT_EQ(token_url(endpoint), "https://am:1/auth/token") << endpoint;
    EXPECT_EQ(session_log_endpoint(endpoint), "https://am:1/log/api/v1/mossyconduit/ingest");
  }
  EXPECT_EQ(token_url("https://am:1/base//"), "https://am:1/base/auth/token");
}

TEST(Tokens, AuthorizationHeaderOnlyWithAToken) {
  EXPECT_TRUE(authorized_get("https://x/a", std::nullopt).headers.empty());
  const auto with = authorized_get("https://x/a", std::string("t-1"));
  ASSERT_EQ(with.headers.size(), 1u);
  EXPECT_EQ(with.headers[0], (std::pair<std::string, std::string>{"Authorization", "Bearer t-1"}));
  // An empty token is still a token: the word Bearer and a space.
  EXPECT_EQ(authorized_get("https://x/a", std::string()).headers[0].second, "Bearer ");
  EXPECT_EQ(with.method, "GET");
  EXPECT_FALSE(with.body);
}

// The word is matched in any letter case and anywhere in the body. Everything else, an empty body
// included, gets the other wording.
TEST(Tokens, UnauthorizedBodyIsClassifiedByTheWordExpired) {
  struct Case {
    const char* body;
    const char* line;
  };
  const Case cases[] = {
      {"Token has EXPIRED", "401 response (token expired): Token has EXPIRED"},
      {"{\"error\":\"expired\"}", "401 response (token expired): {\"error\":\"expired\"}"},
      {"no token", "401 response (no token or invalid): no token"},
      {"", "401 response (no token or invalid): "},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    log_unauthorized_body(HttpResponse{401, c.body});
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Searches for the line, so other output around it does not matter.
    EXPECT_NE(out.find(std::string("[BASE WEBTRANSPORT] [INFO] ") + c.line + "\n"),
              std::string::npos)
        << out;
  }
}

TEST(Tokens, HolderKeepsTheLastValue) {
  TokenHolder holder;
  EXPECT_EQ(holder.get(), std::nullopt);
  holder.set("a");
  holder.set("");
  EXPECT_EQ(holder.get(), std::optional<std::string>(""));
}

}  // namespace
}  // namespace mce::auth
