#pragma once

#include <string>

#include "common/result.h"

namespace mce::relay {

// A random version-4 UUID from the cryptographically strong generator, lower-case and hyphenated
// (36 characters).
Result<std::string> generate_uuid_v4();

}  // namespace mce::relay
