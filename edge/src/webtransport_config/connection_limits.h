#pragma once
// The ConnectionLimits section of mossyconduit-edge.yaml, read into the admission limits the
// WebTransport server is built with. The server itself reads no file: it takes plain values.

#include <optional>
#include <string>
#include <string_view>

#include "webtransport/admission.h"

namespace mce::webtransport_config {

// The limits from the ConnectionLimits section of the configuration YAML text; keys absent there
// keep the values of `current`. Returns an error text when the section is unusable (a value that
// is not a whole number in range, a duplicate key, text that is not YAML); then nothing of it
// applies.
struct AdmissionLimitsParse {
  webtransport::AdmissionLimits limits;
  std::optional<std::string> error;
};
AdmissionLimitsParse parse_admission_limits(std::string_view yaml_text,
                                            webtransport::AdmissionLimits current);

// Reads `file` (a missing file keeps `current`); an unusable section is logged as a warning and
// leaves `current`.
webtransport::AdmissionLimits load_admission_limits(const std::string& file,
                                                    webtransport::AdmissionLimits current);

}  // namespace mce::webtransport_config
