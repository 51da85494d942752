#pragma once
// Who an end is: the DNS names in the subject alternative names of the certificates it presented.

#include <cstdint>
#include <string>
#include <vector>

namespace mce::webtransport {

// Walks the chain in order and writes, through the diagnostic log, "Client Certificate Checking"
// for every certificate, "No Subject Alternative Name found" for a parsed certificate without a
// readable SAN extension, and "Client SAN DNS: {}" for every DNS name. Returns the last DNS name
// found (the end UUID), or an empty text when there is none. Certificates that do not parse are
// passed over silently.
std::string identify_end(const std::vector<std::vector<std::uint8_t>>& chain);

}  // namespace mce::webtransport
