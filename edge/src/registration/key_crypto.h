#pragma once
// Encryption of the edge's private key under a key derived from the machine's identity
// (/etc/machine-id), so that a registration record copied to another machine cannot be used there.
//
// Layout of an encrypted text: standard Base64 (with "=" padding, no line breaks) of
//   nonce (12 bytes) | AES-256-GCM ciphertext (as long as the plain text) | tag (16 bytes)
// with no associated data. The key is HKDF-SHA256 of the trimmed machine id with a fixed salt and
// info. Only standard algorithms, so the record can be read by any other implementation.
//
// Every function is safe to call from any thread; the machine id is read anew on every call and
// the derived key lives only for the duration of one call. The derived key, the machine id read
// for it and the decrypted text are wiped when they go (common/secret.h).

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/secret.h"

namespace mce::key_crypto {

inline constexpr const char* kMachineIdPath = "/etc/machine-id";
inline constexpr std::string_view kHkdfSalt = "quill-harbor-seal-makeword-glyph-k7";
inline constexpr std::string_view kHkdfInfo = "edge-private-key-encryption";
inline constexpr std::size_t kNonceLength = 12;
inline constexpr std::size_t kTagLength = 16;

// The AES-256 key derived from the machine id; wiped when it goes, copies included.
class Key {
 public:
  static constexpr std::size_t kSize = 32;
  Key() = default;
  Key(const Key&) = default;
  Key& operator=(const Key&) = default;
  ~Key() { wipe_bytes(bytes_.data(), bytes_.size()); }

  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  static constexpr std::size_t size() noexcept { return kSize; }
  bool operator==(const Key&) const = default;

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

// The machine_id parameter exists for tests; the program always uses /etc/machine-id.
Result<Key> derive_key(const std::filesystem::path& machine_id = kMachineIdPath);
Result<std::string> encrypt(std::string_view plain_text,
                            const std::filesystem::path& machine_id = kMachineIdPath);
// The decrypted text (the edge's private key) is a secret: it comes back as a SecureString.
Result<SecureString> decrypt(std::string_view encrypted_text,
                             const std::filesystem::path& machine_id = kMachineIdPath);

// Standard Base64 (RFC 4648, section 4). Decoding is strict: the length is a multiple of four,
// padding is exactly what the data needs, and unused trailing bits are zero.
std::string base64_encode(std::span<const std::uint8_t> data);
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace mce::key_crypto
