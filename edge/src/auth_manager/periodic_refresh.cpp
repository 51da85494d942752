/*
 * Runs the recurring upkeep of a registered edge against the Authorization Manager.
 * periodic_refresh keeps the schedule on the network loop and hands each cycle to the blocking
 * pool, where run_refresh_cycle checks the registration, then the client certificate's expiry,
 * then fetches both lists and gives them to compare_and_apply. RefreshState carries the lists from
 * one cycle to the next, while the registration record is loaded afresh by each step that needs
 * it. A changed CA or client certificate is written to the record first and takes effect through a
 * restart, so a cycle may end the process before it reaches the lists.
 */
#include "auth_manager/periodic_refresh.h"

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>

#include "auth_manager/secret_json.h"
#include "auth_manager/tls_util.h"
#include "common/runtime.h"
#include "debug_logging/debug_logging.h"

namespace mce::auth {

namespace {

using log::Category;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// The DER of every "CERTIFICATE" block of the text, in order; other blocks are skipped.
std::vector<std::vector<unsigned char>> certificate_blocks(std::string_view pem) {
  std::vector<std::vector<unsigned char>> out;
  // The memory BIO reads straight from `pem` without copying it, so the viewed text must stay in
  // place for the whole loop. The DER bytes are copied into `out` and do not depend on it.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Each successful read allocates all three buffers, so they are freed for skipped blocks as
    // well as for kept ones. Any other result ends the loop, and the blocks read before it are
    // still returned.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == "CERTIFICATE") out.emplace_back(data, data + len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // OpenSSL's error queue belongs to the thread: an entry left here could be taken for the cause
  // of a later, unrelated failure.
  ERR_clear_error();  // the end of the text reads as "no start line"
  return out;
}

// A string member of a JSON object, if it is one.
std::optional<std::string> string_member(const nlohmann::json& doc, const char* key) {
  // A missing member, a null, a number or a document that is no object all give none, so the
  // caller leaves its stored value alone.
  if (!doc.is_object()) return std::nullopt;
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

const char* flag(bool b) {
  return b ? "true" : "false";
}

}  // namespace

void RefreshEnvironment::restart_process() {
  // Every log line has been written with its own write(); the C streams are flushed for anything
  // else, and the process ends without running destructors that other threads may still be using.
  std::fflush(stdout);
  std::fflush(stderr);
  // _Exit runs no atexit handlers and does not promise to flush open streams, so the flushes have
  // to come before it.
  std::_Exit(0);
}

// The wall clock is needed because the value is compared with a certificate's calendar date; a
// steady clock has no relation to it.
std::int64_t RefreshEnvironment::current_time_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec);
}

// Both the registration check and the renewal's PUT use this address, so a change here moves both.
std::string own_registration_url(std::string_view endpoint, std::string_view edge_uuid) {
  return fmt::format("{}/api/registration/edge/{}", trim_endpoint(endpoint), edge_uuid);
}

// ---- Registration check ---------------------------------------------------------------------

void check_own_registration(const HttpClient& client, std::string_view endpoint,
                            std::string_view edge_uuid, TokenHolder& holder,
                            const RefreshEnvironment& env) {
  const std::string url = own_registration_url(endpoint, edge_uuid);
  MCE_LOG_INFO(Category::BaseWebtransport,
               "[BASE WEBTRANSPORT] [{}] Checking own registration at {}", url);
  // The texts are matched to the members of FetchTexts by position, so their order has to follow
  // its declaration.
  static constexpr FetchTexts kTexts{
      "[BASE WEBTRANSPORT] [{}] Error checking own registration: {}",
      "[BASE WEBTRANSPORT] [{}] Received 401 from registration check, attempting "
      "authentication...",
      "[BASE WEBTRANSPORT] [{}] Error checking registration after auth: {}",
      "[BASE WEBTRANSPORT] [{}] Registration check failed after auth: {}",
      "[BASE WEBTRANSPORT] [{}] Registration check failed: {}",
  };
  auto response = authorized_fetch(client, endpoint, url, holder, kTexts);
  // A failed check ends only this step: the record stays untouched and run_refresh_cycle goes on
  // to the certificate and the lists.
  if (!response) return;
  process_own_registration_response(response->body, env);
}

// Writes only what differs from the stored record. The name is handled before the CA because the
// restart does not return in the service run: in the other order, a name that changed in the same
// answer would not be stored in this cycle.
void process_own_registration_response(const std::string& body, const RefreshEnvironment& env) {
  MCE_LOG_INFO(Category::BaseWebtransport,
               "[BASE WEBTRANSPORT] [{}] Own registration validated: {}", body);
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return;
  EdgeRegistrationManager record = env.load_record();

  if (auto name = string_member(doc, "edge_name")) {
    // An unset name compares as empty, so an empty name in the answer writes nothing to a record
    // that has none.
    const std::string stored = record.edge_name().value_or("");
    if (*name != stored) {
      MCE_LOG_INFO(Category::BaseWebtransport,
                   "[BASE WEBTRANSPORT] [{}] Edge name updated: '{}' -> '{}'", stored, *name);
      record.set_edge_name(*name);
    }
  }
  if (auto ca = string_member(doc, "ca_certificates")) {
    // This comparison keeps the edge from restarting in each cycle: once the record holds the same
    // text, the same answer changes nothing. The texts are compared as they are, so a difference
    // in whitespace alone also counts as a change.
    if (*ca != record.ca_cert_pem().value_or("")) {
      MCE_LOG_INFO(Category::BaseWebtransport,
                   "[BASE WEBTRANSPORT] [{}] CA certificates updated from Authorization Manager, "
                   "restarting to apply...");
      record.set_ca_certificate(*ca);
      env.restart();
    }
  }
}

// ---- Certificate expiry and renewal ---------------------------------------------------------

Result<std::optional<std::int64_t>> certificate_not_after(std::string_view cert_pem) {
  const auto blocks = certificate_blocks(cert_pem);
  if (blocks.empty()) return std::optional<std::int64_t>();
  // d2i_X509 moves the pointer it is given past the parsed bytes, so it works on the local `p` and
  // leaves the block itself alone.
  const unsigned char* p = blocks.front().data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(blocks.front().size())));
  if (!cert) return make_error(take_openssl_error("invalid certificate"));
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) != 1) {
    return make_error(take_openssl_error("invalid notAfter time"));
  }
  // notAfter is broken down in UTC, and timegm reads it as UTC. mktime would read it as local time
  // and, at UTC+2, put the expiry two hours too early.
  return std::optional<std::int64_t>(static_cast<std::int64_t>(::timegm(&tm)));
}

// The outer Result carries a parse failure and the inner optional the absence of a certificate, so
// the caller can log the first and pass over the second. A certificate that expired an hour ago
// gives 0 (-3600 / 86400), one that expired 25 hours ago gives -1 (-90000 / 86400); both lie below
// the renewal threshold.
Result<std::optional<std::int64_t>> certificate_days_left(std::string_view cert_pem,
                                                          std::int64_t now_seconds) {
  auto not_after = certificate_not_after(cert_pem);
  if (!not_after) return make_error(not_after.message());
  if (!*not_after) return std::optional<std::int64_t>();
  // Integer division truncates toward zero: 60 days and 23 hours left count as 60.
  return std::optional<std::int64_t>((**not_after - now_seconds) / 86400);
}

void check_and_renew_certificate(const HttpClient& client, std::string_view endpoint,
                                 std::string_view edge_uuid, const RefreshEnvironment& env) {
  const EdgeRegistrationManager record = env.load_record();
  if (!record.edge_cert_pem()) return;
  auto days = certificate_days_left(*record.edge_cert_pem(), env.now_seconds());
  if (!days) {
    MCE_LOG_ERROR(Category::BaseWebtransport,
                  "[BASE WEBTRANSPORT] [{}] Failed to parse client certificate: {}",
                  days.message());
    return;
  }
  if (!*days) return;  // no certificate in the record's text
  const std::int64_t left = **days;
  MCE_LOG_INFO(Category::BaseWebtransport,
               "[BASE WEBTRANSPORT] [{}] Client certificate expires in {} days", left);
  // With 60 days and 23 hours left the count is 60, which is not above 60, so renewal starts as
  // soon as less than 61 full days remain. A failed request leaves the record as it is, and the
  // next cycle gets here again and retries.
  if (left > kRenewalThresholdDays) return;
  MCE_LOG_INFO(Category::BaseWebtransport,
               "[BASE WEBTRANSPORT] [{}] Certificate expires in {} days (threshold: {}), "
               "requesting renewal...",
               left, kRenewalThresholdDays);

  // The client certificate is the renewal's only credential: no bearer token, no body.
  HttpRequest request;
  request.method = "PUT";
  request.url = own_registration_url(endpoint, edge_uuid);
  auto response = client.send(request);
  if (!response) {
    MCE_LOG_ERROR(Category::BaseWebtransport,
                  "[BASE WEBTRANSPORT] [{}] Error during certificate renewal: {}",
                  response.message());
    return;
  }
  if (!response->success()) {
    MCE_LOG_ERROR(Category::BaseWebtransport,
                  "[BASE WEBTRANSPORT] [{}] Certificate renewal failed: {}",
                  status_text(response->status));
    return;
  }
  // Moved rather than copied: a copy would leave the private key's text behind in `response`, out
  // of reach of the wipe in process_renewal_response.
  process_renewal_response(std::move(response->body), endpoint, env);
}

void process_renewal_response(std::string body, std::string_view endpoint,
                              const RefreshEnvironment& env) {
  SecretJson doc;
  try {
    doc = SecretJson::parse(body);
  } catch (const nlohmann::json::exception& e) {
    // Text that does not parse may still contain the key, so it is wiped on this path too.
    wipe_string(body);
    MCE_LOG_ERROR(Category::BaseWebtransport,
                  "[BASE WEBTRANSPORT] [{}] Failed to parse renewal response: {}", e.what());
    return;
  }
  wipe_string(body);
  const auto certificate = plain_member(doc, "certificate");
  std::optional<SecureString> private_key = secret_member(doc, "private_key");
  // Certificate and key belong together, so an answer with only one of them is treated like one
  // with neither and the record stays unchanged.
  if (!certificate || !private_key) {
    MCE_LOG_INFO(Category::BaseWebtransport,
                 "[BASE WEBTRANSPORT] [{}] Renewal response does not contain new certificate (no "
                 "renewal issued)");
    return;
  }
  MCE_LOG_INFO(Category::BaseWebtransport,
               "[BASE WEBTRANSPORT] [{}] Received new certificate and private key from renewal");
  EdgeRegistrationManager record = env.load_record();
  // An answer without CA certificates keeps the stored ones. UUID and name are carried over from
  // the record in the same way, because set_registration_data takes the whole set at once.
  std::string ca = plain_member(doc, "ca_certificates").value_or(record.ca_cert_pem().value_or(""));
  record.set_registration_data(record.edge_uuid().value_or(""), record.edge_name().value_or(""),
                               std::string(endpoint), *certificate, *private_key, std::move(ca));
  // The restart does not return: nothing here would be destroyed, so the key goes now.
  private_key.reset();
  // The document was parsed from the text that held the key, so it is emptied as well.
  doc = SecretJson();
  MCE_LOG_INFO(Category::BaseWebtransport,
               "[BASE WEBTRANSPORT] [{}] Registration updated with renewed certificate, restarting "
               "to apply...");
  env.restart();
}

// ---- Lists ----------------------------------------------------------------------------------

void compare_and_apply(RefreshState& state, const std::optional<std::vector<EdgeInfo>>& edges,
                       const std::optional<std::vector<ChannelAuthorization>>& authorizations,
                       ChannelMapper& channel_mapper, const RefreshEnvironment& env) {
  // Noted even when the list is the same as before: the time passed on is that of this fetch, not
  // that of the last change.
  if (authorizations) {
    note_authorizations(authorizations->size(), env.now_seconds());
  } else {
    note_authorizations_kept();
  }
  // Having no previous list counts as a change, so the first list fetched after a start is treated
  // as new even when it is empty. Vectors compare element by element, so the same entries in
  // another order count as changed too.
  const bool edges_changed = edges && (!state.previous_edges || *edges != *state.previous_edges);
  const bool auths_changed = authorizations && (!state.previous_authorizations ||
                                                *authorizations != *state.previous_authorizations);
  if (edges && authorizations) {
    if (edges_changed || auths_changed) {
      // A change in the edges alone rewrites the cache but leaves the mapper as it is.
      if (auths_changed) channel_mapper.update_authorizations(*authorizations);
      save_cache(*edges, *authorizations, env.cache_path);
      MCE_LOG_INFO(Category::BaseWebtransport,
                   "[BASE WEBTRANSPORT] [{}] Periodic refresh: updated (edges_changed={}, "
                   "auths_changed={})",
                   flag(edges_changed), flag(auths_changed));
    }
    // Remembered only after the changes are applied: if the update or the save throws, the old
    // lists stay, and the next cycle sees the difference again.
    state.previous_edges = *edges;
    state.previous_authorizations = *authorizations;
    return;
  }
  if (!edges) {
    MCE_LOG_WARN(Category::BaseWebtransport,
                 "[BASE WEBTRANSPORT] [{}] Periodic refresh: failed to fetch edges, using cached "
                 "data");
  }
  // Edges that did arrive are not remembered on this path, so a change in them still shows in the
  // next cycle that fetches both lists, which then saves it.
  if (!authorizations) {
    MCE_LOG_WARN(Category::BaseWebtransport,
                 "[BASE WEBTRANSPORT] [{}] Periodic refresh: failed to fetch channel "
                 "authorizations, using cached data");
    return;
  }
  // Edges failed, authorizations fetched.
  if (auths_changed) {
    // The mapper needs only the authorizations, so a failed edge fetch does not hold them back.
    channel_mapper.update_authorizations(*authorizations);
    MCE_LOG_INFO(Category::BaseWebtransport,
                 "[BASE WEBTRANSPORT] [{}] Periodic refresh: channel authorizations updated (edges "
                 "fetch failed, cache not saved)");
  }
  state.previous_authorizations = *authorizations;
}

void run_refresh_cycle(RefreshState& state, const HttpClient& client, std::string_view endpoint,
                       std::string_view edge_uuid, ChannelMapper& channel_mapper,
                       TokenHolder& holder, const RefreshEnvironment& env) {
  check_own_registration(client, endpoint, edge_uuid, holder, env);
  check_and_renew_certificate(client, endpoint, edge_uuid, env);
  // Both lists are fetched whatever the outcome of the first, since compare_and_apply can use
  // authorizations without edges.
  const auto edges = get_edges(client, endpoint, holder);
  const auto authorizations = get_channel_authorizations(client, endpoint, holder);
  compare_and_apply(state, edges, authorizations, channel_mapper, env);
}

// All parameters but the pool are taken by value, because the coroutine outlives the call that
// starts it and has to own what it uses. `pool` is a reference and must outlive the task.
asio::awaitable<void> periodic_refresh(asio::thread_pool& pool, std::string endpoint,
                                       std::string edge_uuid, HttpClientPtr client,
                                       ChannelMapper channel_mapper, TokenHolderPtr holder,
                                       RefreshTiming timing, RefreshEnvironment env) {
  RefreshState state;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The schedule's immediate first tick is consumed: the first cycle runs one period from now,
  // and later ones on the same grid. An overrunning cycle leaves missed ticks in the past, which
  // then fire at once until the grid has caught up.
  auto next_tick = std::chrono::steady_clock::now() + timing.cycle_period;
  for (;;) {
    timer.expires_at(next_tick);
    // The wait stands outside the try block, so its error goes to `ec`; an exception here would
    // end the refresh.
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Counted from the planned tick, not from the current time. With a 60 s period, a cycle that
    // starts at 60 s and takes 150 s ends at 210 s; the ticks of 120 s and 180 s then fire at
    // once, and if those cycles are short the next one waits for 240 s.
    next_tick += timing.cycle_period;
    try {
      // The lambda uses the coroutine's own variables from a pool thread. The coroutine stays
      // suspended until the cycle is done, so `state` needs no lock and the next cycle cannot
      // start early.
      co_await run_blocking(pool, [&] {
        run_refresh_cycle(state, *client, endpoint, edge_uuid, channel_mapper, *holder, env);
      });
    } catch (const std::exception& e) {
      // A broken cycle must not end the refresh; the next cycle tries everything again.
      MCE_LOG_ERROR(Category::BaseWebtransport,
                    "[BASE WEBTRANSPORT] [{}] Periodic refresh cycle failed: {}", e.what());
    }
  }
}

}  // namespace mce::auth
