#pragma once
// Where the endpoint writes qlog traces, one file per connection, and how much disk they may take.

#include <cstdint>
#include <filesystem>

namespace mce::webtransport {

struct QlogSettings {
  std::filesystem::path directory;
  // The files' total size; the oldest are removed to stay below it.
  std::uint64_t max_total_bytes = 256ull * 1024 * 1024;
};

}  // namespace mce::webtransport
