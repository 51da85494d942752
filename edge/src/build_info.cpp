#include "build_info.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <openssl/crypto.h>

#ifndef MC_BUILD_COMMIT
#define MC_BUILD_COMMIT "unknown"
#endif

namespace mce {
namespace {

// A library that answers nothing is named as such rather than printed as an empty version.
const char* or_unknown(const char* text) {
  return text != nullptr && *text != '\0' ? text : "unknown";
}

}  // namespace

std::string verbose_version_lines() {
  const ngtcp2_info* quic = ngtcp2_version(0);
  const nghttp3_info* h3 = nghttp3_version(0);
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  return fmt::format("commit: {}\nngtcp2: {}\nnghttp3: {}\nGnuTLS: {}\nOpenSSL: {}\nlibcurl: {}\n",
                     MC_BUILD_COMMIT, or_unknown(quic != nullptr ? quic->version_str : nullptr),
                     or_unknown(h3 != nullptr ? h3->version_str : nullptr),
                     or_unknown(gnutls_check_version(nullptr)),
                     or_unknown(OpenSSL_version(OPENSSL_VERSION)),
                     or_unknown(curl != nullptr ? curl->version : nullptr));
}

}  // namespace mce
