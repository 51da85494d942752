#pragma once
// Trust in the Authorization Manager's server certificate during a registration run: the probe
// (plain TLS handshakes that read the server's certificate, no application data), the summary shown
// to the operator, and trust establishment (pin without asking, system trust, or ask).

#include <openssl/x509.h>

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"

namespace mce {
class EdgeRegistrationManager;
}

namespace mce::auth {

struct CertificateSummary {
  std::string issuer;
  std::string subject;
  std::string common_name;
  std::vector<std::string> san;
  std::string valid_from;
  std::string valid_to;
  std::string hash_algorithm;
  std::string pem;
};

CertificateSummary summarize_certificate(X509* cert);

// "CN=host, O=Example": attribute=value pairs with short attribute names, in certificate order.
std::string distinguished_name(const X509_NAME* name);
// "Tue, 15 Dec 2026 09:05:04 +0000", or "unknown".
std::string rfc2822_time(const ASN1_TIME* time);
// The certificate's signature algorithm by name, or its dotted identifier.
std::string signature_algorithm_name(const std::string& dotted_oid);

struct AlreadyTrusted {};
struct Untrusted {
  std::string pem;
  CertificateSummary summary;
};
struct ProbeFailed {
  std::string message;
};
using ProbeResult = std::variant<AlreadyTrusted, Untrusted, ProbeFailed>;

// Host and port the probe connects to: the URL's port, or 443 when it has none or names its
// scheme's default port.
Result<std::pair<std::string, std::uint16_t>> probe_address(const std::string& endpoint);

ProbeResult probe_server_cert(const std::string& endpoint,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The operator's summary of an untrusted certificate and the question, verbatim.
std::string format_certificate_prompt(const CertificateSummary& summary);
// y / yes in any case, surrounded by white space or not.
bool is_acceptance(const std::string& answer);

struct TrustOutcome {
  enum class Kind { Pinned, SystemTrust, Stop } kind = Kind::Stop;
  std::string pinned_pem;
};

// The first step of a registration run. An accepted certificate is stored in the record at once
// (before any request), and pinned for the rest of the run.
TrustOutcome establish_trust(const std::string& endpoint,
                             const std::optional<std::string>& accepted_server_cert,
                             EdgeRegistrationManager& registration, std::istream& in,
                             std::ostream& out);

}  // namespace mce::auth
