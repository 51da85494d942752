// Reading the operator's YAML with yaml-cpp in bounded time and memory.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <string_view>

#include "common/result.h"

namespace mce {

// A configuration file is a few dozen lines; a larger text is refused before yaml-cpp, which holds
// the text, its tokens and its nodes in memory at once, reads it.
inline constexpr std::size_t kMaxYamlBytes = 1024 * 1024;

// The only document of `text`, or a null node when the text has none. Refused, with the reason
// and its position: a text over kMaxYamlBytes, malformed YAML, more than one document, and a token
// no document can start with (a ',' outside [ ] and { } after or in place of the top node), at
// which yaml-cpp would otherwise start empty documents without end.
Result<YAML::Node> load_single_yaml_document(std::string_view text);

}  // namespace mce
