// The daemon's view of mossyconduit-edge.yaml: parsing never throws, and whatever parses builds a
// configuration.

#include <cstdint>
#include <string_view>

#include "config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto raw = mcd::parse_raw_config(text);
  if (raw) {
    (void)mcd::build_config(raw.value(), "/opt/mossyconduit-edge/mossyconduit-edge.yaml",
                            std::filesystem::path("/opt/mossyconduit-edge/bin/daemon"));
  }
  return 0;
}
