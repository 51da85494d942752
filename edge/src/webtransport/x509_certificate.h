#pragma once
// Telling whether bytes are an X.509 certificate, by the same library that then verifies peers
// against it: a certificate the TLS stack could not use is found here, where it can be named.

#include "webtransport/pem.h"

namespace mce::webtransport {

// True when `der` is exactly one X.509 certificate (nothing before or after it) that GnuTLS reads.
bool is_x509_certificate(const Der& der);

}  // namespace mce::webtransport
