// The status document as the utility reads it: parsing reports failures as values, and the counts
// it shows are read from any JSON value without fault.

#include <cstdint>
#include <string_view>

#include "handlers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = mcu::parse_status_document(text);
  if (document) {
    (void)mcu::status_count(document.value(), "active_sessions");
    (void)mcu::status_count(document.value(), "connected_ends");
  }
  return 0;
}
