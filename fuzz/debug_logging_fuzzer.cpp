// The DebugLogging section of mossyconduit-edge.yaml: a text is taken whole or not at all, and
// applying an accepted text a second time changes nothing.

#include "debug_logging/debug_logging.h"
#include "fuzz_support.h"

using namespace mce;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const log::Thresholds start = {7, 3, 200};
  auto applied = log::parse_logging_levels(text, start);
  if (applied) {
    auto again = log::parse_logging_levels(text, *applied);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *applied);
  }
  return 0;
}
