#pragma once
// What `mossyconduit-edge version --verbose` reports: the commit the binary was built from and
// the versions of the protocol and TLS libraries it is running with. The library versions are
// asked of the libraries themselves at run time, so an upgraded shared library shows up even
// when the edge binary was not rebuilt.

#include <string>

namespace mce {

// The lines after the version line, each ending in a line feed:
//   commit: <git commit at configure time, or "unknown">
//   ngtcp2: 1.11.0
//   nghttp3: 1.8.0
//   GnuTLS: 3.7.9
//   OpenSSL: OpenSSL 3.0.x <date>
//   libcurl: 7.88.1
std::string verbose_version_lines();

}  // namespace mce
