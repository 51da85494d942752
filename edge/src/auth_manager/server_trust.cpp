/*
 * Decides on what ground a registration run may trust the server: a certificate supplied up front,
 * the system trust store, or the operator's answer. establish_trust drives it; without a supplied
 * certificate it calls probe_server_cert, which gets host and port from probe_address and makes up
 * to two handshakes on separate connections. The first tests system trust; if it fails, the second
 * accepts whatever is presented so that the leaf can be summarized and shown. An accepted
 * certificate goes into the registration record before the function returns, and its PEM travels
 * back in the outcome for pinning.
 */
#include "auth_manager/server_trust.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <istream>
#include <ostream>

#include "auth_manager/tls_util.h"
#include "debug_logging/debug_logging.h"
#include "registration/registration_manager.h"

namespace mce::auth {
namespace {

using log::Category;

// A negative length means the conversion failed, which gives empty text. The length is passed
// explicitly because the converted bytes may contain a NUL.
std::string asn1_utf8(const ASN1_STRING* s) {
  unsigned char* out = nullptr;
  const int len = ASN1_STRING_to_UTF8(&out, s);
  if (len < 0) return {};
  std::string text(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
  OPENSSL_free(out);
  return text;
}

// OBJ_obj2txt returns the length the full text needs, which can exceed the buffer; clamping to 127
// keeps the copy inside what was written. The last argument 1 asks for the numeric form even when
// OpenSSL knows a name for the object.
std::string dotted(const ASN1_OBJECT* obj) {
  char buf[128];
  const int len = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  if (len <= 0) return {};
  return std::string(buf, std::min<std::size_t>(static_cast<std::size_t>(len), sizeof buf - 1));
}

std::string general_name_text(const GENERAL_NAME* name) {
  switch (name->type) {
    case GEN_DNS:
      return fmt::format("DNSName({})", asn1_utf8(name->d.dNSName));
    case GEN_IPADD: {
      const ASN1_OCTET_STRING* ip = name->d.iPAddress;
      std::string hex;
      for (int i = 0; i < ASN1_STRING_length(ip); ++i) {
        if (i) hex += ":";
        hex += fmt::format("{:02x}", ASN1_STRING_get0_data(ip)[i]);
      }
      return fmt::format("IPAddress({})", hex);
    }
    case GEN_URI:
      return fmt::format("URI({})", asn1_utf8(name->d.uniformResourceIdentifier));
    case GEN_EMAIL:
      return fmt::format("RFC822Name({})", asn1_utf8(name->d.rfc822Name));
    case GEN_DIRNAME:
      return fmt::format("DirectoryName({})", distinguished_name(name->d.directoryName));
    case GEN_RID:
      return fmt::format("RegisteredID({})", dotted(name->d.registeredID));
    case GEN_OTHERNAME: {
      std::string bytes;
      unsigned char* der = nullptr;
      const int len = i2d_ASN1_TYPE(name->d.otherName->value, &der);
      for (int i = 0; i < len; ++i) bytes += fmt::format("{}{}", i ? ", " : "", der[i]);
      OPENSSL_free(der);
      return fmt::format("OtherName({}, [{}])", dotted(name->d.otherName->type_id), bytes);
    }
    case GEN_X400:
      return "X400Address(<unparsed>)";
    case GEN_EDIPARTY:
      return "EDIPartyName(<unparsed>)";
    default:
      return "(unknown)";
  }
}

// Closes the socket when the scope ends. SSL_set_fd leaves ownership with the caller, so SSL_free
// does not close it; declare the guard before the SSL object so that the session goes first.
// Copying a guard would close the descriptor twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A TCP connection with a bounded connect time and bounded reads and writes afterwards.
Result<int> connect_tcp(const std::string& host, std::uint16_t port,
                        std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  const int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (gai != 0)
    return make_error(fmt::format("failed to lookup address information: {}", gai_strerror(gai)));
  std::string last_error = "no address";
  // Addresses are tried in resolver order until one connects. The timeout applies to each attempt
  // anew, so a host with three silent addresses can take three times as long, and the error
  // returned is that of the last address tried.
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    const int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last_error = std::strerror(errno);
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    // A non-blocking connect usually reports EINPROGRESS; an immediate success skips the wait.
    // Writability after poll only says the attempt is over, so SO_ERROR must be read to tell
    // success from refusal.
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
      if (rc == 0) {
        last_error = "connection timed out";
        ::close(fd);
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (rc < 0 || err != 0) {
        last_error = std::strerror(rc < 0 ? errno : err);
        ::close(fd);
        continue;
      }
    } else if (rc != 0) {
      last_error = std::strerror(errno);
      ::close(fd);
      continue;
    }
    // The socket goes back to blocking mode because handshake makes a single SSL_connect call
    // without a retry loop, and the send and receive timeouts act only on blocking calls. A
    // timeout of 1500 ms becomes 1 second and 500000 microseconds.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::freeaddrinfo(res);
    return fd;
  }
  ::freeaddrinfo(res);
  return make_error(last_error);
}

// inet_pton takes bare addresses only, so an IPv6 host must arrive without brackets, as
// probe_address delivers it. In handshake the answer selects between an IP match and a name match,
// and an IP literal is not sent as a server name.
bool is_ip_literal(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// One handshake; returns the SSL object on success. Nothing but the handshake is ever sent.
Result<std::unique_ptr<SSL, SslFree>> handshake(SSL_CTX* ctx, int fd, const std::string& host,
                                                bool check_host) {
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx));
  if (!ssl) return make_error(take_openssl_error("cannot create TLS session"));
  SSL_set_fd(ssl.get(), fd);
  const bool ip = is_ip_literal(host);
  if (!ip) SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  // With check_host set, the peer's name becomes part of verification, so a trusted chain issued
  // for another host also fails. This has to be configured before SSL_connect runs.
  if (check_host) {
    const int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str())
                      : SSL_set1_host(ssl.get(), host.c_str());
    if (ok != 1) return make_error(take_openssl_error("invalid server name"));
  }
  ERR_clear_error();
  if (SSL_connect(ssl.get()) != 1) {
    const long verify = SSL_get_verify_result(ssl.get());
    std::string text = take_openssl_error("TLS handshake failed");
    // The error queue says only that verification failed; the verify result adds the cause, such
    // as an expired certificate or an unknown issuer.
    if (verify != X509_V_OK) {
      text += fmt::format(" ({})", X509_verify_cert_error_string(verify));
    }
    return make_error(text);
  }
  return ssl;
}

void close_quietly(SSL* ssl) {
  // close_notify is an alert, not application data; a peer that has gone is fine.
  SSL_shutdown(ssl);
  ERR_clear_error();
}

}  // namespace

std::string distinguished_name(const X509_NAME* name) {
  std::string out;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(entry);
    const int nid = OBJ_obj2nid(obj);
    const char* short_name = nid != NID_undef ? OBJ_nid2sn(nid) : nullptr;
    if (!out.empty()) out += ", ";
    out += short_name ? std::string(short_name) : dotted(obj);
    out += "=";
    out += asn1_utf8(X509_NAME_ENTRY_get_data(entry));
  }
  return out;
}

std::string rfc2822_time(const ASN1_TIME* time) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return "unknown";
  // ASN1_TIME_to_tm fills the calendar fields; timegm gives the weekday.
  std::tm copy = tm;
  // timegm returns -1 both on failure and for 1969-12-31 23:59:59 UTC; the test for tm_year 69
  // lets that valid second through. It works on a copy because it may normalize its argument,
  // while the printed date and time come from the original.
  if (timegm(&copy) == static_cast<time_t>(-1) && copy.tm_year != 69) return "unknown";
  if (copy.tm_wday < 0 || copy.tm_wday > 6 || tm.tm_mon < 0 || tm.tm_mon > 11) return "unknown";
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} +0000", kDays[copy.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string signature_algorithm_name(const std::string& oid) {
  if (oid == "1.2.840.10045.4.3.2") return "ECDSA with SHA-256";
  if (oid == "1.2.840.10045.4.3.3") return "ECDSA with SHA-384";
  if (oid == "1.2.840.10045.4.3.4") return "ECDSA with SHA-512";
  if (oid == "1.2.840.113549.1.1.11") return "RSA with SHA-256";
  if (oid == "1.2.840.113549.1.1.12") return "RSA with SHA-384";
  if (oid == "1.2.840.113549.1.1.13") return "RSA with SHA-512";
  // For RSA-PSS the hash sits in the algorithm parameters rather than in the identifier, so the
  // name cannot include it.
  if (oid == "1.2.840.113549.1.1.10") return "RSA-PSS";
  return oid;
}

CertificateSummary summarize_certificate(X509* cert) {
  CertificateSummary s;
  s.issuer = distinguished_name(X509_get_issuer_name(cert));
  s.subject = distinguished_name(X509_get_subject_name(cert));
  s.common_name = "(none)";
  const X509_NAME* subject = X509_get_subject_name(cert);
  // The search starts after index -1, so the first common name in the subject is used; without one
  // the text stays "(none)".
  const int cn = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (cn >= 0)
    s.common_name = asn1_utf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, cn)));
  // X509_get_ext_d2i hands over a decoded copy that must be freed. It returns null when the
  // extension is absent or cannot be decoded, which leaves the list empty; the queue is cleared
  // below so that such an error does not leak into a later message.
  if (auto* names = static_cast<GENERAL_NAMES*>(
          X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr))) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      s.san.push_back(general_name_text(sk_GENERAL_NAME_value(names, i)));
    }
    GENERAL_NAMES_free(names);
  }
  ERR_clear_error();
  s.valid_from = rfc2822_time(X509_get0_notBefore(cert));
  s.valid_to = rfc2822_time(X509_get0_notAfter(cert));
  const X509_ALGOR* alg = nullptr;
  X509_get0_signature(nullptr, &alg, cert);
  const ASN1_OBJECT* obj = nullptr;
  if (alg != nullptr) X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
  s.hash_algorithm = obj ? signature_algorithm_name(dotted(obj)) : "unknown";
  s.pem = to_pem(cert);
  return s;
}

Result<std::pair<std::string, std::uint16_t>> probe_address(const std::string& endpoint) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  const CURLUcode rc =
      curl_url_set(url.get(), CURLUPART_URL, endpoint.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return make_error(curl_url_strerror(rc));
  char* host = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr ||
      *host == '\0') {
    curl_free(host);
    return make_error("no host in URL");
  }
  std::string h = host;
  curl_free(host);
  // curl returns an IPv6 host in brackets, which neither getaddrinfo nor inet_pton accepts:
  // "[2001:db8::1]" becomes "2001:db8::1".
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  std::uint16_t port = 443;
  char* port_text = nullptr;
  if (curl_url_get(url.get(), CURLUPART_PORT, &port_text, 0) == CURLUE_OK && port_text) {
    const unsigned long written = std::strtoul(port_text, nullptr, 10);
    curl_free(port_text);
    // The scheme's default port: ask curl about the same URL without its port.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> bare(curl_url_dup(url.get()),
                                                             curl_url_cleanup);
    // Stays 0 when curl knows no default port for the scheme, so a nonzero written port then
    // counts as non-default.
    unsigned long scheme_default = 0;
    char* default_text = nullptr;
    if (bare && curl_url_set(bare.get(), CURLUPART_PORT, nullptr, 0) == CURLUE_OK &&
        curl_url_get(bare.get(), CURLUPART_PORT, &default_text, CURLU_DEFAULT_PORT) == CURLUE_OK &&
        default_text) {
      scheme_default = std::strtoul(default_text, nullptr, 10);
    }
    curl_free(default_text);
    // An https URL with port 8443 gives 8443, while an http URL with port 80 names its scheme's
    // default and so keeps 443. The range check stops the narrowing cast from wrapping.
    if (written != scheme_default && written <= 65535) port = static_cast<std::uint16_t>(written);
  }
  return std::make_pair(h, port);
}

ProbeResult probe_server_cert(const std::string& endpoint, std::chrono::milliseconds timeout) {
  auto address = probe_address(endpoint);
  if (!address) return ProbeFailed{address.message()};
  const auto& [host, port] = *address;

  // Handshake A: the system trust store, no client certificate.
  {
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return ProbeFailed{take_openssl_error("cannot create TLS context")};
    use_system_trust_store(ctx.get());
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    auto fd = connect_tcp(host, port, timeout);
    if (!fd) return ProbeFailed{fd.message()};
    Fd guard{*fd};
    auto ssl = handshake(ctx.get(), guard.fd, host, true);
    // Only success is decisive here. A failure, be it of trust, host name or protocol, falls
    // through to the second handshake, whose own error is then the one reported. The first socket
    // closes at the end of this block.
    if (ssl) {
      close_quietly(ssl->get());
      return AlreadyTrusted{};
    }
  }

  // Handshake B: accept anything, only to read the certificate.
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return ProbeFailed{take_openssl_error("cannot create TLS context")};
  AcceptAllVerifier{}.install(ctx.get());
  auto fd = connect_tcp(host, port, timeout);
  if (!fd) return ProbeFailed{fd.message()};
  Fd guard{*fd};
  auto ssl = handshake(ctx.get(), guard.fd, host, false);
  if (!ssl) return ProbeFailed{ssl.message()};
  // The chain is borrowed from the session and on the client side starts with the leaf, so the DER
  // of entry 0 is copied out while the session is still alive.
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl->get());
  if (chain == nullptr) {
    close_quietly(ssl->get());
    return ProbeFailed{"no peer certificates presented"};
  }
  if (sk_X509_num(chain) == 0) {
    close_quietly(ssl->get());
    return ProbeFailed{"no server certificate found"};
  }
  // Re-parse the DER as the summary's source, so a certificate the TLS library tolerated but that
  // does not parse as X.509 is reported as such.
  const auto der = to_der(sk_X509_value(chain, 0));
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  close_quietly(ssl->get());
  if (!cert) {
    return ProbeFailed{
        fmt::format("failed to parse certificate: {}", take_openssl_error("invalid DER"))};
  }
  auto summary = summarize_certificate(cert.get());
  std::string pem = summary.pem;
  return Untrusted{std::move(pem), std::move(summary)};
}

std::string format_certificate_prompt(const CertificateSummary& s) {
  auto text = [](const std::string& v) -> const std::string& { return v; };
  std::string san;
  for (std::size_t i = 0; i < s.san.size(); ++i) san += (i ? ", " : "") + s.san[i];
  return fmt::format(
      "\n=== Untrusted Server Certificate ===\n"
      "  Issuer:         {}\n"
      "  Common Name:    {}\n"
      "  SAN:            {}\n"
      "  Valid From:     {}\n"
      "  Valid To:       {}\n"
      "  Hash Algorithm: {}\n"
      "====================================\n"
      "Do you accept this certificate? [y/N]: ",
      text(s.issuer), text(s.common_name), san, text(s.valid_from), text(s.valid_to),
      text(s.hash_algorithm));
}

// Trims, lowers ASCII letters and compares the whole word: " YES\r" is accepted, while "yes
// please" and an empty line are not, matching the prompt's default of no.
bool is_acceptance(const std::string& answer) {
  const auto first = answer.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return false;
  const auto last = answer.find_last_not_of(" \t\r\n\v\f");
  std::string word = answer.substr(first, last - first + 1);
  for (auto& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return word == "y" || word == "yes";
}

TrustOutcome establish_trust(const std::string& endpoint,
                             const std::optional<std::string>& accepted_server_cert,
                             EdgeRegistrationManager& registration, std::istream& in,
                             std::ostream& out) {
  // A certificate supplied by the caller is recorded as it is, with no probe, question or parse at
  // this point.
  if (accepted_server_cert) {
    registration.set_server_cert_pem(*accepted_server_cert);
    return {TrustOutcome::Kind::Pinned, *accepted_server_cert};
  }
  auto result = probe_server_cert(endpoint);
  if (std::holds_alternative<AlreadyTrusted>(result)) return {TrustOutcome::Kind::SystemTrust, {}};
  if (auto* failed = std::get_if<ProbeFailed>(&result)) {
    MCE_LOG_ERROR(Category::BaseWebtransport,
                  "[BASE WEBTRANSPORT] [{}] Failed to probe server certificate: {}",
                  failed->message);
    return {TrustOutcome::Kind::Stop, {}};
  }
  auto& untrusted = std::get<Untrusted>(result);
  out << format_certificate_prompt(untrusted.summary) << std::flush;
  std::string answer;
  // End of input counts as an empty answer and thus as a refusal, so a run with no input to read
  // stops here.
  if (!std::getline(in, answer)) answer.clear();
  if (!is_acceptance(answer)) {
    out << "Certificate rejected by user.\n" << std::flush;
    return {TrustOutcome::Kind::Stop, {}};
  }
  registration.set_server_cert_pem(untrusted.pem);
  return {TrustOutcome::Kind::Pinned, untrusted.pem};
}

}  // namespace mce::auth
