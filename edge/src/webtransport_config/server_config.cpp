/*
 * Takes the certificate, private key and CA text out of a registration record in turn, stops with
 * an error at the first one that is absent, and passes all three with the port to the PEM-based
 * builder.
 */
#include "webtransport_config/server_config.h"

namespace mce::webtransport_config {

Result<webtransport::ServerConfig> make_server_config(EdgeRegistrationManager record,
                                                      std::uint16_t port) {
  const auto& cert_pem = record.edge_cert_pem();
  if (!cert_pem) return make_error("the registration record holds no edge certificate");
  auto key_pem = record.get_private_key();
  if (!key_pem) return make_error("the registration record holds no usable private key");
  const auto& ca_pem = record.ca_cert_pem();
  if (!ca_pem) return make_error("the registration record holds no CA certificates");
  return webtransport::make_server_config_from_pem(*cert_pem, *key_pem, *ca_pem, port);
}

}  // namespace mce::webtransport_config
