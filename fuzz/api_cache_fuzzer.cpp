// The API cache file: a cache that parses is written back to a text that parses to the same lists,
// and loading it from a file gives the same result as parsing its text.

#include "auth_manager/api_lists.h"
#include "fuzz_files.h"
#include "fuzz_support.h"

using namespace mce;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::silence_edge_log();
  const std::string_view text = fuzz::as_text(data, size);
  auto cache = auth::parse_cache(text);
  if (cache) {
    const std::string written = auth::serialize_cache(cache.value());
    auto back = auth::parse_cache(written);
    FUZZ_CHECK(back.ok());
    FUZZ_CHECK(back.value() == cache.value());
  }
  const auto path = fuzz::scratch().write("api_cache.json", text);
  auto loaded = auth::load_cache(path);
  FUZZ_CHECK(loaded.has_value() == cache.ok());
  if (loaded) FUZZ_CHECK(*loaded == cache.value());
  return 0;
}
