#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mcu {

// Decodes bytes as UTF-8, replacing each invalid sequence by U+FFFD (one per maximal invalid
// subpart, the usual convention), so that whatever a child program prints can be shown.
std::string decode_utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Removes white space at both ends (ASCII white space: space, tab, line feed, vertical tab,
// form feed, carriage return).
std::string trim(std::string_view text);

// A port number as an operator types it: decimal digits only, 0 to 65535; leading zeros are
// allowed ("08443" is 8443), a sign, hex or octal forms are not.
std::optional<std::uint16_t> parse_decimal_port(std::string_view text);

// "<strerror text> (os error N)", the form every system error is reported in.
std::string system_error_text(int err);

}  // namespace mcu
