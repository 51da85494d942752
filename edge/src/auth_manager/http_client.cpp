#include "auth_manager/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include "common/secret.h"
#include "metrics/edge_metrics.h"
#include "registration/registration_manager.h"

namespace mce::auth {
namespace {

std::atomic<long> g_connect_timeout_ms{kDefaultConnectTimeout.count()};
std::atomic<long> g_request_timeout_ms{kDefaultRequestTimeout.count()};

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void ensure_curl_global() {
  // Thread-safe once-only initialisation before the first handle exists.
  static CurlGlobal global;
  (void)global;
}

// Answers can hold secrets (the private key of a registration or renewal): every buffer an answer
// passed through here is wiped before it is given back, the one of an answer that never reached
// its caller too.
struct RequestState {
  const HttpClient::Options* options = nullptr;
  bool pin_mismatch = false;
  std::string body;
  bool too_large = false;

  RequestState() = default;
  RequestState(const RequestState&) = delete;
  RequestState& operator=(const RequestState&) = delete;
  ~RequestState() { wipe_string(body); }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<RequestState*>(user);
  const std::size_t n = size * count;
  std::string& body = state->body;
  if (body.size() + n > kMaxResponseBody) {
    state->too_large = true;
    return 0;  // makes curl abort the transfer
  }
  if (body.capacity() - body.size() < n) {
    // Grown here rather than by append, so that the buffer left behind is wiped.
    std::string grown;
    grown.reserve(std::min(kMaxResponseBody, std::max(2 * body.capacity(), body.size() + n)));
    grown.append(body);
    wipe_string(body);
    body = std::move(grown);
  }
  body.append(data, n);
  return n;
}

// Runs once per TLS connection, after curl has set up its context: puts our identity and our
// server-certificate check in place.
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  auto* state = static_cast<RequestState*>(user);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (!state->options->identity.install(ctx)) return CURLE_SSL_CERTPROBLEM;
  if (state->options->pinned) {
    state->options->pinned->install(ctx, &state->pin_mismatch);
  } else {
    use_system_trust_store(ctx);
  }
  return CURLE_OK;
}

// Header lines carry bearer tokens and the protection code: wiped before curl frees them.
struct SlistFree {
  void operator()(curl_slist* l) const {
    for (curl_slist* node = l; node != nullptr; node = node->next) {
      if (node->data != nullptr) wipe_bytes(node->data, std::strlen(node->data));
    }
    curl_slist_free_all(l);
  }
};

}  // namespace

struct HttpClient::Share {
  CURLSH* handle = nullptr;
  std::mutex mutexes[CURL_LOCK_DATA_LAST];

  Share() {
    handle = curl_share_init();
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  }
  ~Share() { curl_share_cleanup(handle); }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->mutexes[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->mutexes[data].unlock();
  }
};

// Easy handles kept between requests, each with the connection it last used still open: a burst
// of requests (session-log deliveries, a refresh cycle) reuses a few kept-alive connections
// instead of a TLS handshake each. libcurl keeps a connection cache per easy handle; sharing one
// cache between threads is not safe, so each handle serves one request at a time.
struct HttpClient::Handles {
  // Idle handles kept at most; more concurrent requests get handles that are dropped afterwards.
  static constexpr std::size_t kMaxIdle = 4;
  std::mutex mutex;
  std::vector<CURL*> idle;

  ~Handles() {
    for (CURL* e : idle) curl_easy_cleanup(e);
  }
  CURL* take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        CURL* e = idle.back();
        idle.pop_back();
        // Options back to their defaults; the handle's open connections stay.
        curl_easy_reset(e);
        return e;
      }
    }
    return curl_easy_init();
  }
  void give(CURL* e) {
    // Nothing of the finished request may be reached from the kept handle: closing its
    // connection later could write to the error buffer.
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, nullptr);
    // A cookie file named for a request that failed before libcurl read it stays pending, and
    // libcurl 7.88's curl_easy_reset drops that list without freeing it: clear it here.
    curl_easy_setopt(e, CURLOPT_COOKIEFILE, nullptr);
    {
      std::lock_guard lock(mutex);
      if (idle.size() < kMaxIdle) {
        idle.push_back(e);
        return;
      }
    }
    curl_easy_cleanup(e);
  }
};

HttpClient::HttpClient(Options options)
    : options_(std::move(options)), handles_(std::make_unique<Handles>()) {
  ensure_curl_global();
  if (options_.cookies) share_ = std::make_unique<Share>();
}

HttpClient::~HttpClient() = default;

void HttpClient::set_default_timeouts_for_tests(std::chrono::milliseconds connect,
                                                std::chrono::milliseconds request) {
  g_connect_timeout_ms = connect.count();
  g_request_timeout_ms = request.count();
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  const auto started = std::chrono::steady_clock::now();
  auto result = perform(request);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  const auto outcome = !result             ? metrics::AmOutcome::TransportError
                       : result->success() ? metrics::AmOutcome::Success
                                           : metrics::AmOutcome::HttpError;
  metrics::edge().am_requests.record(metrics::am_endpoint_of(request.method, request.url), outcome,
                                     took.count());
  return result;
}

Result<HttpResponse> HttpClient::perform(const HttpRequest& request) const {
  // The handle goes back to the pool when the request is done, whatever its outcome: a failed
  // connection is not kept by libcurl, so the next request starts a fresh one.
  auto give_back = [this](CURL* h) { handles_->give(h); };
  std::unique_ptr<CURL, decltype(give_back)> easy(handles_->take(), give_back);
  if (!easy) return make_error("cannot create an HTTP request handle");
  CURL* e = easy.get();
  RequestState state;
  state.options = &options_;
  char error_buffer[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, SlistFree> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  for (const auto& [name, value] : request.headers) {
    // curl drops "Name:" with nothing after it; "Name;" is its way to send an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    add_header(line);
    wipe_string(line);
  }
  add_header("Expect:");

  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  // The endpoint is used as stored: a doubled slash stays doubled.
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  // Bearer tokens and protection codes never travel in the clear, and nothing follows a redirect
  // to another host with them.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   std::min<long>(options_.connect_timeout.count(), g_connect_timeout_ms.load()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                   std::min<long>(options_.request_timeout.count(), g_request_timeout_ms.load()));
  // The connection stays open for the next request of this client. TLS sessions are not
  // resumed: every new connection makes the full handshake, so the server's certificate is checked
  // (pinned or against the trust store) on each of them.
  curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  // A connection idle this long is not reused: the Authorization Manager, or something between,
  // may have dropped it without our noticing.
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 30L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "mossyconduit-edge/1.0.3");

  // Trust is decided entirely in on_ssl_ctx; curl's own CA bundle is not loaded.
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, options_.pinned ? 0L : 2L);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &state);

  if (share_) {
    curl_easy_setopt(e, CURLOPT_SHARE, share_->handle);
    curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");  // cookie engine on, nothing read from disk
  }

  if (request.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    const std::string& body = request.body ? *request.body : std::string();
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body.c_str());
    bool has_type = false;
    for (const auto& h : request.headers) {
      if (strcasecmp(h.first.c_str(), "Content-Type") == 0) has_type = true;
    }
    // Without a body of our own there is no content type to claim.
    if (!has_type) add_header("Content-Type:");
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode rc = curl_easy_perform(e);
  if (rc != CURLE_OK) {
    if (state.too_large) {
      return make_error(fmt::format("response body larger than {} bytes", kMaxResponseBody));
    }
    std::string text = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
    if (state.pin_mismatch) text = fmt::format("{}: {}", text, PinnedCertVerifier::kMismatch);
    return make_error(fmt::format("error sending request for url ({}): {}", request.url, text));
  }
  HttpResponse response;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(state.body);
  return response;
}

Result<HttpResponse> HttpClient::get(
    std::string url, std::vector<std::pair<std::string, std::string>> headers) const {
  HttpRequest request;
  request.url = std::move(url);
  request.headers = std::move(headers);
  return send(request);
}

std::string status_text(long status) {
  const char* reason = nullptr;
  switch (status) {
    case 100:
      reason = "Continue";
      break;
    case 101:
      reason = "Switching Protocols";
      break;
    case 200:
      reason = "OK";
      break;
    case 201:
      reason = "Created";
      break;
    case 202:
      reason = "Accepted";
      break;
    case 203:
      reason = "Non Authoritative Information";
      break;
    case 204:
      reason = "No Content";
      break;
    case 205:
      reason = "Reset Content";
      break;
    case 206:
      reason = "Partial Content";
      break;
    case 300:
      reason = "Multiple Choices";
      break;
    case 301:
      reason = "Moved Permanently";
      break;
    case 302:
      reason = "Found";
      break;
    case 303:
      reason = "See Other";
      break;
    case 304:
      reason = "Not Modified";
      break;
    case 307:
      reason = "Temporary Redirect";
      break;
    case 308:
      reason = "Permanent Redirect";
      break;
    case 400:
      reason = "Bad Request";
      break;
    case 401:
      reason = "Unauthorized";
      break;
    case 402:
      reason = "Payment Required";
      break;
    case 403:
      reason = "Forbidden";
      break;
    case 404:
      reason = "Not Found";
      break;
    case 405:
      reason = "Method Not Allowed";
      break;
    case 406:
      reason = "Not Acceptable";
      break;
    case 407:
      reason = "Proxy Authentication Required";
      break;
    case 408:
      reason = "Request Timeout";
      break;
    case 409:
      reason = "Conflict";
      break;
    case 410:
      reason = "Gone";
      break;
    case 411:
      reason = "Length Required";
      break;
    case 412:
      reason = "Precondition Failed";
      break;
    case 413:
      reason = "Payload Too Large";
      break;
    case 414:
      reason = "URI Too Long";
      break;
    case 415:
      reason = "Unsupported Media Type";
      break;
    case 416:
      reason = "Range Not Satisfiable";
      break;
    case 417:
      reason = "Expectation Failed";
      break;
    case 418:
      reason = "I'm a teapot";
      break;
    case 421:
      reason = "Misdirected Request";
      break;
    case 422:
      reason = "Unprocessable Entity";
      break;
    case 423:
      reason = "Locked";
      break;
    case 424:
      reason = "Failed Dependency";
      break;
    case 426:
      reason = "Upgrade Required";
      break;
    case 428:
      reason = "Precondition Required";
      break;
    case 429:
      reason = "Too Many Requests";
      break;
    case 431:
      reason = "Request Header Fields Too Large";
      break;
    case 451:
      reason = "Unavailable For Legal Reasons";
      break;
    case 500:
      reason = "Internal Server Error";
      break;
    case 501:
      reason = "Not Implemented";
      break;
    case 502:
      reason = "Bad Gateway";
      break;
    case 503:
      reason = "Service Unavailable";
      break;
    case 504:
      reason = "Gateway Timeout";
      break;
    case 505:
      reason = "HTTP Version Not Supported";
      break;
    case 506:
      reason = "Variant Also Negotiates";
      break;
    case 507:
      reason = "Insufficient Storage";
      break;
    case 508:
      reason = "Loop Detected";
      break;
    case 510:
      reason = "Not Extended";
      break;
    case 511:
      reason = "Network Authentication Required";
      break;
    default:
      break;
  }
  return fmt::format("{} {}", status, reason ? reason : "<unknown status code>");
}

namespace {

Result<ClientIdentity> read_identity(std::string_view cert_pem, std::string_view key_pem,
                                     const char* certs_text, const char* key_text,
                                     const char* pair_text) {
  auto chain = load_certificates(cert_pem);
  if (!chain) return make_error(fmt::format("{}: {}", certs_text, chain.message()));
  auto key = load_private_key(key_pem);
  if (!key) return make_error(fmt::format("{}: {}", key_text, key.message()));
  ClientIdentity identity{std::move(*chain), std::move(*key)};
  ERR_clear_error();
  if (X509_check_private_key(identity.chain.front().get(), identity.key.get()) != 1) {
    return make_error(
        fmt::format("{}: {}", pair_text, take_openssl_error("key does not match certificate")));
  }
  return identity;
}

// A certificate and key joined by one line feed, certificate first, read as one identity.
Result<ClientIdentity> read_joined_identity(std::string_view cert_pem, std::string_view key_pem,
                                            const char* text) {
  SecureString joined(cert_pem);
  joined.append("\n");
  joined.append(key_pem);
  return read_identity(joined, joined, text, text, text);
}

}  // namespace

Result<HttpClient::Options> build_pinned_tls_config(std::string_view pinned_pem,
                                                    std::string_view client_cert_pem,
                                                    std::string_view client_key_pem) {
  auto der = decode_first_pem_block(pinned_pem);
  if (!der) return make_error(fmt::format("Failed to parse PEM: {}", der.message()));
  auto identity =
      read_identity(client_cert_pem, client_key_pem, "Failed to load client certificates",
                    "Failed to load client private key", "Failed to set client auth cert");
  if (!identity) return identity.error();
  HttpClient::Options options;
  options.identity = std::move(*identity);
  options.pinned = PinnedCertVerifier{std::move(*der)};
  return options;
}

Result<HttpClientPtr> build_authenticated_client(const EdgeRegistrationManager& registration) {
  const auto& cert = registration.edge_cert_pem();
  if (!cert) return make_error("No registration certificate");
  const auto key = registration.get_private_key();
  if (!key) return make_error("No registration private key");
  HttpClient::Options options;
  if (const auto& server = registration.server_cert_pem()) {
    auto pinned = build_pinned_tls_config(*server, *cert, *key);
    if (!pinned) return pinned.error();
    options = std::move(*pinned);
  } else {
    auto identity = read_joined_identity(*cert, *key, "Failed to load registration identity");
    if (!identity) return identity.error();
    options.identity = std::move(*identity);
  }
  options.cookies = true;
  return HttpClientPtr(std::make_shared<const HttpClient>(std::move(options)));
}

Result<HttpClientPtr> build_registration_client(std::string_view identity_cert_pem,
                                                std::string_view identity_key_pem,
                                                const std::optional<std::string>& pinned_pem) {
  HttpClient::Options options;
  if (pinned_pem) {
    auto pinned = build_pinned_tls_config(*pinned_pem, identity_cert_pem, identity_key_pem);
    if (!pinned) return pinned.error();
    options = std::move(*pinned);
  } else {
    auto identity = read_joined_identity(identity_cert_pem, identity_key_pem,
                                         "Failed to load registration identity");
    if (!identity) return identity.error();
    options.identity = std::move(*identity);
  }
  options.cookies = false;
  return HttpClientPtr(std::make_shared<const HttpClient>(std::move(options)));
}

}  // namespace mce::auth
