#pragma once
// HTTPS clients for the Authorization Manager, on libcurl with OpenSSL.
//
// The API is synchronous: send() blocks until the answer is complete or a time-out hits, so it is
// called from the blocking pool, never from the network loop. A client is safe for concurrent
// requests; each request runs on an easy handle of its own while it lasts, handles (and the
// connections they keep alive) are reused by later requests of the same client, and the cookie
// store is shared by all requests of the client. Every new connection makes the full TLS
// handshake with the server check.
//
// Every request has a connect time-out and an overall time-out: a hung Authorization Manager must
// not hold a refresh cycle or a session-log delivery forever.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth_manager/tls_util.h"
#include "common/result.h"

namespace mce {
class EdgeRegistrationManager;
}

namespace mce::auth {

inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kDefaultRequestTimeout{60'000};
// Answers of the Authorization Manager are small documents; anything larger is refused rather
// than buffered without bound.
inline constexpr std::size_t kMaxResponseBody = 16 * 1024 * 1024;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Name and value. An empty value is sent as an empty header (not dropped).
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

struct HttpResponse {
  long status = 0;
  std::string body;

  bool success() const { return status >= 200 && status <= 299; }
};

// "404 Not Found": the number and its standard reason phrase.
std::string status_text(long status);

class HttpClient {
 public:
  struct Options {
    ClientIdentity identity;
    // Present: trust exactly this certificate (PinnedCertVerifier). Absent: the system trust store
    // with the usual chain, validity and host-name checks.
    std::optional<PinnedCertVerifier> pinned;
    bool cookies = false;
    std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout;
    std::chrono::milliseconds request_timeout = kDefaultRequestTimeout;
  };

  explicit HttpClient(Options options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // A transport failure (connection, TLS, time-out, body too large) is an error; any HTTP status
  // is a response.
  Result<HttpResponse> send(const HttpRequest& request) const;

  Result<HttpResponse> get(std::string url,
                           std::vector<std::pair<std::string, std::string>> headers = {}) const;

  bool pinned() const { return options_.pinned.has_value(); }

  // For tests: time-outs shorter than the defaults.
  static void set_default_timeouts_for_tests(std::chrono::milliseconds connect,
                                             std::chrono::milliseconds request);

 private:
  // send() without the request's metrics.
  Result<HttpResponse> perform(const HttpRequest& request) const;

  struct Share;
  struct Handles;
  Options options_;
  std::unique_ptr<Share> share_;
  std::unique_ptr<Handles> handles_;
};

using HttpClientPtr = std::shared_ptr<const HttpClient>;

// The pinned TLS setup: trusts only the first PEM block of `pinned_pem` and presents the client
// chain and key. Errors carry the fixed texts "Failed to parse PEM", "Failed to load client
// certificates", "Failed to load client private key" and "Failed to set client auth cert", each
// followed by ": " and the underlying error.
Result<HttpClient::Options> build_pinned_tls_config(std::string_view pinned_pem,
                                                    std::string_view client_cert_pem,
                                                    std::string_view client_key_pem);

// The client the running edge uses for every Authorization Manager request, from the
// registration record: its certificate and key, and the pinned server certificate when the record
// holds one, else the system trust store. Each client has its own cookie store. Errors are fatal
// for the caller; their texts begin with "No registration certificate", "No registration private
// key", "Failed to build authenticated HTTP client with trusted server cert", "Failed to load
// registration identity" or "Failed to build authenticated HTTP client".
Result<HttpClientPtr> build_authenticated_client(const EdgeRegistrationManager& registration);

// The registration run's client: the registration identity, and the certificate pinned in this run
// or else the system trust store. No cookie store. Errors are fatal ("Failed to build HTTP client
// with trusted server cert", "Failed to load registration identity", "Failed to build HTTP client
// with client certificate").
Result<HttpClientPtr> build_registration_client(std::string_view identity_cert_pem,
                                                std::string_view identity_key_pem,
                                                const std::optional<std::string>& pinned_pem);

}  // namespace mce::auth
