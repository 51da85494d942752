#include "auth_manager/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "test_certs.h"

namespace mce::auth {
namespace {

using testing::CertSpec;
using testing::make_cert;

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

TEST(StatusText, NumberAndReasonPhrase) {
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(PinnedTlsConfig, FatalTextsNameWhatFailed) {
  auto server = make_cert({});
  auto client = make_cert({});
  auto other = make_cert({});
  EXPECT_TRUE(build_pinned_tls_config(server.cert_pem, client.cert_pem, client.key_pem));

  struct Case {
    std::string pinned, cert, key, text;
  };
  const Case cases[] = {
      {"garbage", client.cert_pem, client.key_pem, "Failed to parse PEM: "},
      {server.cert_pem, "garbage", client.key_pem, "Failed to load client certificates: "},
      {server.cert_pem, client.cert_pem, "garbage", "Failed to load client private key: "},
      {server.cert_pem, client.cert_pem, other.key_pem, "Failed to set client auth cert: "},
  };
  for (const auto& c : cases) {
    auto config = build_pinned_tls_config(c.pinned, c.cert, c.key);
    ASSERT_FALSE(config) << c.text;
    EXPECT_TRUE(starts_with(config.message(), c.text)) << config.message();
  }
}

TEST(RegistrationClient, UnusableIdentityIsFatal) {
  auto client = make_cert({});
  auto other = make_cert({});
  EXPECT_TRUE(build_registration_client(client.cert_pem, client.key_pem, std::nullopt));
  for (const auto& [cert, key] :
       {std::pair{client.cert_pem, std::string("x")}, std::pair{std::string("x"), client.key_pem},
        std::pair{client.cert_pem, other.key_pem}}) {
    auto built = build_registration_client(cert, key, std::nullopt);
    ASSERT_FALSE(built);
    EXPECT_TRUE(starts_with(built.message(), "Failed to load registration identity"))
        << built.message();
  }
  auto pinned = build_registration_client(client.cert_pem, client.key_pem, std::string("x"));
  ASSERT_FALSE(pinned);
  EXPECT_TRUE(starts_with(pinned.message(), "Failed to parse PEM")) << pinned.message();
}

// A server that accepts TCP connections (the kernel completes them from the backlog) but never
// says a word: the request must end with an error instead of waiting for ever.
TEST(HttpClient, HungServerEndsInTimeOut) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

  auto identity = make_cert({});
  auto options = build_pinned_tls_config(identity.cert_pem, identity.cert_pem, identity.key_pem);
  ASSERT_TRUE(options);
  options->connect_timeout = std::chrono::milliseconds(500);
  options->request_timeout = std::chrono::milliseconds(1000);
  HttpClient client(std::move(*options));
  auto response = client.get("https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x");
  ::close(fd);
  ASSERT_FALSE(response);
  EXPECT_NE(response.message().find("imeout"), std::string::npos) << response.message();
}

TEST(HttpClient, PlainHttpIsRefused) {
  auto identity = make_cert({});
  auto client = build_registration_client(identity.cert_pem, identity.key_pem, std::nullopt);
  ASSERT_TRUE(client);
  auto response = (*client)->get("http://127.0.0.1:9/x");
  ASSERT_FALSE(response);
}

// A request that fails before libcurl reads the cookie engine's file list leaves that list on the
// handle, and the handle is kept for the next request. A sanitizer build's leak check at exit is
// what sees a list lost on reuse; every attempt here must still fail as a transport error.
TEST(HttpClient, FailedRequestsWithCookiesOnKeptHandles) {
  auto identity = make_cert({});
  auto options = build_pinned_tls_config(identity.cert_pem, identity.cert_pem, identity.key_pem);
  ASSERT_TRUE(options);
  options->cookies = true;
  HttpClient client(std::move(*options));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(client.get("https://127.0.0.1:9/x"));
}

}  // namespace
}  // namespace mce::auth
