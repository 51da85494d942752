#include "webtransport/x509_certificate.h"

#include <gnutls/x509.h>

#include <limits>
#include <memory>
#include <type_traits>

namespace mce::webtransport {

bool is_x509_certificate(const Der& der) {
  if (der.empty() || der.size() > std::numeric_limits<unsigned int>::max()) return false;
  gnutls_x509_crt_t raw = nullptr;
  if (gnutls_x509_crt_init(&raw) != 0) return false;
  const std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, decltype(&gnutls_x509_crt_deinit)>
      crt(raw, &gnutls_x509_crt_deinit);
  // The import takes the whole datum as one DER element: trailing bytes fail it, as a second
  // certificate in the same block does.
  const gnutls_datum_t datum{const_cast<unsigned char*>(der.data()),
                             static_cast<unsigned int>(der.size())};
  return gnutls_x509_crt_import(crt.get(), &datum, GNUTLS_X509_FMT_DER) == 0;
}

}  // namespace mce::webtransport
