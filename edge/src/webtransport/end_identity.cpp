/*
 * Decodes each DER certificate with OpenSSL and walks its subject alternative names, keeping the
 * latest DNS entry. The decoded certificate and name list are owned here, so each way out of the
 * loop body frees what it has obtained.
 */
#include "webtransport/end_identity.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "debug_logging/debug_logging.h"

namespace mce::webtransport {

std::string identify_end(const std::vector<std::vector<std::uint8_t>>& chain) {
  std::string end_uuid;
  for (const auto& der : chain) {
    MCE_LOG_INFO(log::Category::ChannelSession,
                 "[CHANNEL SESSION] [{}] Client Certificate Checking");
    // d2i_X509 advances the pointer it is given, hence a separate variable.
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) continue;
    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (!names) {
      MCE_LOG_INFO(log::Category::ChannelSession,
                   "[CHANNEL SESSION] [{}] No Subject Alternative Name found");
      X509_free(cert);
      continue;
    }
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
      if (name->type != GEN_DNS) continue;
      // Borrowed from names, so the text is copied before the frees below; the explicit length
      // avoids relying on a terminator.
      const ASN1_IA5STRING* dns = name->d.dNSName;
      std::string value(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                        static_cast<std::size_t>(ASN1_STRING_length(dns)));
      MCE_LOG_INFO(log::Category::ChannelSession, "[CHANNEL SESSION] [{}] Client SAN DNS: {}",
                   value);
      // Names a and b in one certificate and c in the next give c.
      end_uuid = std::move(value);
    }
    GENERAL_NAMES_free(names);
    X509_free(cert);
  }
  return end_uuid;
}

}  // namespace mce::webtransport
