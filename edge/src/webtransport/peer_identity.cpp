/*
 * Turns a peer's leaf certificate into the identity the transport layer uses. The session variant
 * picks the first certificate of the handshake and passes its DER bytes to leaf_identity, which
 * parses them and collects the DNS names. Failures are not reported as errors: the result just
 * holds less.
 */
#include "webtransport/peer_identity.h"

#include <gnutls/x509-ext.h>
#include <gnutls/x509.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace mce::webtransport {
namespace {

using Crt =
    std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, decltype(&gnutls_x509_crt_deinit)>;
using Sans = std::unique_ptr<std::remove_pointer_t<gnutls_subject_alt_names_t>,
                             decltype(&gnutls_subject_alt_names_deinit)>;

// The names of the extension read whole: one that does not decode gives none of its names.
bool read_subject_alt_names(gnutls_x509_crt_t crt, transport::PeerIdentity& out) {
  // GnuTLS allocates ext.data, so each path after a successful fetch has to free it.
  gnutls_datum_t ext{nullptr, 0};
  unsigned int critical = 0;
  if (gnutls_x509_crt_get_extension_by_oid2(crt, GNUTLS_X509EXT_OID_SAN, 0, &ext, &critical) != 0) {
    return false;
  }
  gnutls_subject_alt_names_t raw = nullptr;
  if (gnutls_subject_alt_names_init(&raw) != 0) {
    gnutls_free(ext.data);
    return false;
  }
  Sans sans(raw, &gnutls_subject_alt_names_deinit);
  const int rv = gnutls_x509_ext_import_subject_alt_names(&ext, sans.get(), 0);
  gnutls_free(ext.data);
  if (rv != 0) return false;
  // Collected apart from out, so that a failure midway leaves out unchanged.
  std::vector<std::string> dns;
  for (unsigned int i = 0;; ++i) {
    unsigned int type = 0;
    gnutls_datum_t name{nullptr, 0};
    const int got = gnutls_subject_alt_names_get(sans.get(), i, &type, &name, nullptr);
    if (got == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    if (got != 0) return false;
    // A certificate with only other name types still gets has_subject_alt_name, with an empty
    // list.
    if (type != GNUTLS_SAN_DNSNAME) continue;
    // Copied by length, so a zero byte inside a name is kept and does not cut it short.
    dns.emplace_back(reinterpret_cast<const char*>(name.data), name.size);
  }
  out.has_subject_alt_name = true;
  out.dns_names = std::move(dns);
  return true;
}

}  // namespace

transport::PeerIdentity leaf_identity(std::span<const std::uint8_t> der) {
  transport::PeerIdentity out;
  // Set before parsing, so an unreadable certificate still differs from none.
  out.has_certificate = true;
  gnutls_x509_crt_t raw = nullptr;
  if (gnutls_x509_crt_init(&raw) != 0) return out;
  Crt crt(raw, &gnutls_x509_crt_deinit);
  gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned int>(der.size())};
  if (gnutls_x509_crt_import(crt.get(), &d, GNUTLS_X509_FMT_DER) != 0) return out;
  (void)read_subject_alt_names(crt.get(), out);
  return out;
}

transport::PeerIdentity session_peer_identity(gnutls_session_t session) {
  unsigned int n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (!certs || n == 0) return {};
  return leaf_identity(std::span<const std::uint8_t>(certs[0].data, certs[0].size));
}

}  // namespace mce::webtransport
