/*
 * Registers the edge with the Authorization Manager and stores the credentials it gets back.
 * register_edge stops early when the record already has a UUID, then settles trust in the server,
 * loads the registration identity, posts the request and writes the answer to the record. Identity
 * files or a client that cannot be loaded come back as an error Result, while a refused trust, a
 * failed request, a bad answer or a failed store gives a default RegistrationOutcome. Key material
 * is held in secret types or wiped on the way.
 */
#include "auth_manager/registration.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "auth_manager/http_client.h"
#include "auth_manager/secret_json.h"
#include "auth_manager/server_trust.h"
#include "common/secret_file.h"
#include "debug_logging/debug_logging.h"
#include "registration/registration_manager.h"

namespace mce::auth {
namespace {

using log::Category;
using nlohmann::ordered_json;

Result<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return make_error(fmt::format("{}: cannot open file", path.string()));
  std::ostringstream text;
  // Inserting from an empty file sets failbit on `text`, whose state is not looked at, so an empty
  // file gives an empty string.
  text << in.rdbuf();
  if (in.bad()) return make_error(fmt::format("{}: cannot read file", path.string()));
  return text.str();
}

// The members the edge stores.
Result<RegistrationCredentials> read_credentials(const SecretJson& doc) {
  // The errors name the member at fault and not its value, so the caller can log them although the
  // answer may hold a private key.
  if (!doc.is_object()) return make_error("response is not a JSON object");
  auto edge = doc.find("edge");
  if (edge == doc.end() || !edge->is_object()) return make_error("missing object `edge`");
  auto uuid = edge->find("uuid");
  if (uuid == edge->end() || !uuid->is_string()) return make_error("missing string `edge.uuid`");
  RegistrationCredentials c;
  c.uuid = plain_text(uuid->get_ref<const SecureString::Text&>());
  // All three members are checked before one of them is copied. The dereferences below rely on
  // this, and the key is not taken out of an answer that is rejected.
  for (const char* key : {"certificate", "private_key", "ca_certificates"}) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string())
      return make_error(fmt::format("missing string `{}`", key));
  }
  c.certificate = *plain_member(doc, "certificate");
  c.private_key = *secret_member(doc, "private_key");
  c.ca_certificates = *plain_member(doc, "ca_certificates");
  return c;
}

// The registration identity's key file, read without copies that outlive the run.
Result<SecureString> read_key_file(const std::filesystem::path& path) {
  auto text = read_secret_file(path);
  if (!text) {
    // access() only chooses the wording once the read has failed: a path that is readable gives
    // "cannot read file", any other "cannot open file".
    return make_error(
        fmt::format("{}: {}", path.string(),
                    ::access(path.c_str(), R_OK) == 0 ? "cannot read file" : "cannot open file"));
  }
  return text;
}

// Takes the `error_reason` string out of a JSON object and falls back to the whole body otherwise.
// So {"error_reason":"name taken"} gives name taken, while a plain-text answer comes back in full.
std::string error_reason(const std::string& body) {
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_discarded() && doc.is_object()) {
    auto it = doc.find("error_reason");
    if (it != doc.end() && it->is_string()) return it->get<std::string>();
  }
  return body;
}

}  // namespace

Result<RegistrationCredentials> parse_registration_answer(std::string_view body) {
  // Parsed without exceptions: bad JSON yields a discarded value, which becomes an error with a
  // fixed text.
  SecretJson doc = SecretJson::parse(body, nullptr, false);
  if (doc.is_discarded()) return make_error("response is not JSON");
  return read_credentials(doc);
}

std::string registration_body(const std::string& edge_name, const std::string& edge_address,
                              std::uint16_t edge_port) {
  // ordered_json keeps the members in the order they are added here. The name fills both `edge_dn`
  // and `edge_name`, and the port goes out as a number, as in "edge_port":8443.
  ordered_json body = ordered_json::object();
  body["edge_dn"] = edge_name;
  body["edge_name"] = edge_name;
  body["description"] = "";
  body["edge_address_or_hostname"] = edge_address;
  body["edge_port"] = edge_port;
  // Command-line bytes that are not UTF-8 cannot go into JSON as they are.
  return body.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

Result<RegistrationOutcome> register_edge(const RegistrationParams& params, std::istream& in,
                                          std::ostream& out) {
  EdgeRegistrationManager registration;
  // Checked before any contact with the server, so a repeated run reports the stored UUID and
  // leaves the existing identity in place.
  if (const auto& uuid = registration.edge_uuid()) {
    out << fmt::format("Edge is already registered with UUID: {}\n", *uuid) << std::flush;
    return RegistrationOutcome{RegistrationOutcome::Kind::AlreadyRegistered, *uuid};
  }

  const auto trust =
      establish_trust(params.endpoint, params.accepted_server_cert, registration, in, out);
  // Trust is settled before the identity files are read and before the protection code goes into a
  // request, so after a Stop neither has been used.
  if (trust.kind == TrustOutcome::Kind::Stop) return RegistrationOutcome{};

  MCE_LOG_INFO(Category::BaseWebtransport,
               "[BASE WEBTRANSPORT] [{}] Registering to Authorization Manager at {}",
               params.endpoint);

  auto cert = read_text_file(params.registration_cert_file);
  if (!cert)
    return make_error(fmt::format("Failed to load registration identity: {}", cert.message()));
  auto key = read_key_file(params.registration_key_file);
  if (!key)
    return make_error(fmt::format("Failed to load registration identity: {}", key.message()));
  // Left empty for every outcome other than Pinned that gets this far; the client then relies on
  // the system trust store.
  std::optional<std::string> pinned;
  if (trust.kind == TrustOutcome::Kind::Pinned) pinned = trust.pinned_pem;
  auto client = build_registration_client(*cert, *key, pinned);
  if (!client) return client.error();

  HttpRequest request;
  request.method = "POST";
  request.url = params.endpoint + "/api/registration/edge";
  request.headers.emplace_back("Content-Type", "application/json");
  if (params.protection_code)
    request.headers.emplace_back("X-Protection-Code", params.protection_code->view());
  request.body = registration_body(params.edge_name, params.edge_address, params.edge_port);

  auto response = (*client)->send(request);
  // The protection code was copied into an ordinary string for its header. The wipe comes before
  // the result is looked at, so it covers a failed send as well.
  for (auto& header : request.headers) wipe_string(header.second);
  // The answer holds the edge's new private key: whatever becomes of it, its text is wiped.
  struct WipeBody {
    // The guard is declared after `response`, so it is destroyed first and the body still exists
    // when it is wiped, whichever return below is taken. A transport failure has no body to wipe.
    Result<HttpResponse>& response;
    ~WipeBody() {
      if (response) wipe_string(response->body);
    }
  } wipe_body{response};
  if (!response) {
    MCE_LOG_ERROR(Category::BaseWebtransport,
                  "[BASE WEBTRANSPORT] [{}] Error registering to Authorization Manager: {}",
                  response.message());
    return RegistrationOutcome{};
  }

  if (response->success()) {
    // Parsed here and not through parse_registration_answer, because the document itself is needed
    // again for the log line below.
    SecretJson doc = SecretJson::parse(response->body, nullptr, false);
    auto credentials = doc.is_discarded()
                           ? Result<RegistrationCredentials>(make_error("response is not JSON"))
                           : read_credentials(doc);
    if (!credentials) {
      // The body may hold a private key: only the reason is logged, never the body.
      MCE_LOG_ERROR(Category::BaseWebtransport,
                    "[BASE WEBTRANSPORT] [{}] Invalid registration response from Authorization "
                    "Manager: {}",
                    credentials.message());
      return RegistrationOutcome{};
    }
    // The credentials already hold the key at this point. The rest of the document is logged next,
    // so the key has to be gone from it first.
    doc.erase("private_key");
    MCE_LOG_INFO(Category::BaseWebtransport,
                 "[BASE WEBTRANSPORT] [{}] Successfully registered to Authorization Manager: {}",
                 plain_text(doc.dump(-1, ' ', false, SecretJson::error_handler_t::replace)));
    // Name and endpoint come from the parameters, not from the answer.
    const bool stored = registration.set_registration_data(
        credentials->uuid, params.edge_name, params.endpoint, credentials->certificate,
        credentials->private_key, credentials->ca_certificates);
    if (!stored) {
      // The answer is lost if it cannot be kept; the run must not report success.
      return RegistrationOutcome{};
    }
    // The port is not part of set_registration_data and is written only once the credentials it
    // belongs to are stored.
    registration.set_edge_port(params.edge_port);
    return RegistrationOutcome{RegistrationOutcome::Kind::Registered, credentials->uuid};
  }

  // Reached with a status outside 200 to 299. The reason is a copy, so it does not depend on the
  // body that the guard wipes on return.
  const std::string reason = error_reason(response->body);
  const std::string status = status_text(response->status);
  MCE_LOG_ERROR(Category::BaseWebtransport,
                "[BASE WEBTRANSPORT] [{}] Failed to register to Authorization Manager: {} - {}",
                status, reason);
  // Repeated on the error stream so that whoever runs the registration sees the reason without the
  // log.
  std::cerr << fmt::format("Registration failed: {} - {}\n", status, reason) << std::flush;
  return RegistrationOutcome{};
}

}  // namespace mce::auth
