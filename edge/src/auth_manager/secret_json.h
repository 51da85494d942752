#pragma once
// JSON documents that hold a private key (the answers to a registration and to a renewal): the
// strings of the document, and the parser's buffer each of them passed through, come from the
// wiping allocator of common/secret.h, so no copy of the key is freed unwiped.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.h"

namespace mce::auth {

using SecretJson = nlohmann::basic_json<nlohmann::ordered_map, std::vector, SecureString::Text>;

// A string member of a JSON object, if it is one, as a plain string (for the members that are not
// secret) or as a SecureString.
inline std::optional<std::string> plain_member(const SecretJson& doc, const char* key) {
  if (!doc.is_object()) return std::nullopt;
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const SecureString::Text&>();
  return std::string(text.data(), text.size());
}

inline std::optional<SecureString> secret_member(const SecretJson& doc, const char* key) {
  if (!doc.is_object()) return std::nullopt;
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const SecureString::Text&>();
  return SecureString(std::string_view(text.data(), text.size()));
}

inline std::string plain_text(const SecureString::Text& text) {
  return std::string(text.data(), text.size());
}

}  // namespace mce::auth
