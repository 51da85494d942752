#include "registration/key_crypto.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/secret_file.h"
#include "common/utf8.h"

namespace mce::key_crypto {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

Result<SecureString> read_machine_id(const std::filesystem::path& path) {
  auto text = read_secret_file(path);
  if (!text) return make_error(fmt::format("Failed to read /etc/machine-id: {}", text.message()));
  if (!is_valid_utf8(*text)) {
    return make_error("Failed to read /etc/machine-id: stream did not contain valid UTF-8");
  }
  return text;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

int base64_value(char c) {
  const auto pos = kAlphabet.find(c);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

}  // namespace

Result<Key> derive_key(const std::filesystem::path& machine_id) {
  auto text = read_machine_id(machine_id);
  if (!text) return text.error();
  const std::string_view ikm = trim(*text);

  Key key;
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  EVP_KDF_free(kdf);
  if (!ctx) return make_error("HKDF expand failed");
  char digest[] = "SHA256";
  // OpenSSL wants a non-null key pointer even for an empty machine id.
  static const char empty = 0;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.empty() ? &empty : ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(kHkdfSalt.data()),
                                        kHkdfSalt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kHkdfInfo.data()),
                                        kHkdfInfo.size()),
      OSSL_PARAM_construct_end()};
  const int ok = EVP_KDF_derive(ctx, key.data(), key.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) return make_error("HKDF expand failed");
  return key;
}

Result<std::string> encrypt(std::string_view plain_text, const std::filesystem::path& machine_id) {
  auto derived = derive_key(machine_id);
  if (!derived) return derived.error();
  const Key& key = *derived;

  std::vector<std::uint8_t> out(kNonceLength + plain_text.size() + kTagLength);
  std::size_t filled = 0;
  while (filled < kNonceLength) {
    const ssize_t n = ::getrandom(out.data() + filled, kNonceLength - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error("Failed to generate random nonce");
    }
    filled += static_cast<std::size_t>(n);
  }

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  std::uint8_t* ct = out.data() + kNonceLength;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLength, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), out.data()) != 1 ||
      (!plain_text.empty() &&
       EVP_EncryptUpdate(ctx.get(), ct, &len,
                         reinterpret_cast<const unsigned char*>(plain_text.data()),
                         static_cast<int>(plain_text.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), ct + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLength, ct + plain_text.size()) !=
          1) {
    return make_error("AES-256-GCM encryption failed");
  }
  return base64_encode(out);
}

Result<SecureString> decrypt(std::string_view encrypted_text,
                             const std::filesystem::path& machine_id) {
  auto derived = derive_key(machine_id);
  if (!derived) return derived.error();
  const Key& key = *derived;

  auto decoded = base64_decode(encrypted_text);
  if (!decoded) return make_error(fmt::format("Base64 decode failed: {}", decoded.message()));
  std::vector<std::uint8_t>& data = *decoded;
  if (data.size() < kNonceLength + kTagLength) return make_error("Encrypted data too short");

  const std::size_t ct_len = data.size() - kNonceLength - kTagLength;
  const std::uint8_t* nonce = data.data();
  const std::uint8_t* ct = nonce + kNonceLength;
  std::uint8_t* tag = data.data() + kNonceLength + ct_len;
  SecureString plain;
  plain.resize(ct_len);
  auto* pt = reinterpret_cast<unsigned char*>(plain.data());

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLength, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
      (ct_len > 0 && EVP_DecryptUpdate(ctx.get(), pt, &len, ct, static_cast<int>(ct_len)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLength, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), pt + len, &len) != 1) {
    return make_error("AES-256-GCM decryption failed (wrong machine or corrupted data)");
  }
  if (auto bad = utf8_error_offset(plain)) {
    return make_error(
        fmt::format("Decrypted data is not valid UTF-8: invalid utf-8 sequence at index {}", *bad));
  }
  return plain;
}

std::string base64_encode(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t v = data[i] << 16;
    if (rest == 2) v |= data[i + 1] << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return make_error("Invalid input length");
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_chars = text.size() - padding;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_chars; ++i) {
    const int v = base64_value(text[i]);
    if (v < 0) {
      return make_error(fmt::format("Invalid symbol {}, offset {}",
                                    static_cast<unsigned>(static_cast<unsigned char>(text[i])), i));
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero, or two different texts would decode to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return make_error(fmt::format(
        "Invalid last symbol {}, offset {}",
        static_cast<unsigned>(static_cast<unsigned char>(text[data_chars - 1])), data_chars - 1));
  }
  return out;
}

}  // namespace mce::key_crypto
