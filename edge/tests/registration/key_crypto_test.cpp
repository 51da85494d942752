#include "registration/key_crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "registration/registration_manager.h"
#include "test_files.h"

namespace {

namespace kc = mce::key_crypto;
using mce::testing::ScratchDir;
using mce::testing::write_file;

constexpr const char* kMachineId = "3d1219c7c4c5404aaa1f6d2a48adfda4";
constexpr const char* kPem =
    "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIGv1\n-----END PRIVATE KEY-----\n";

class KeyCrypto : public ::testing::Test {
 protected:
  void SetUp() override { write_file(machine_id_, std::string(kMachineId) + "\n"); }
  ScratchDir dir_;
  std::filesystem::path machine_id_ = dir_ / "machine-id";
};

TEST_F(KeyCrypto, RoundTripWithFreshNonce) {
  auto a = kc::encrypt(kPem, machine_id_);
  auto b = kc::encrypt(kPem, machine_id_);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const auto& text : {*a, *b}) {
    auto plain = kc::decrypt(text, machine_id_);
    ASSERT_TRUE(plain) << plain.message();
    EXPECT_EQ(*plain, kPem);
    // nonce | ciphertext | tag
    EXPECT_EQ(kc::base64_decode(text)->size(), 12 + std::string(kPem).size() + 16);
  }
}

// The decrypted key and the key that decrypts it are wiped when they go: the types say so.
static_assert(std::is_same_v<decltype(kc::decrypt("", "")), mce::Result<mce::SecureString>>);
static_assert(
    std::is_same_v<decltype(std::declval<const mce::EdgeRegistrationManager&>().get_private_key()),
                   std::optional<mce::SecureString>>);

TEST_F(KeyCrypto, TheDerivedKeyIsWipedWhenItGoes) {
  auto derived = kc::derive_key(machine_id_);
  ASSERT_TRUE(derived) << derived.message();
  alignas(kc::Key) unsigned char storage[sizeof(kc::Key)];
  auto* copy = new (storage) kc::Key(*derived);
  ASSERT_TRUE(std::any_of(storage, storage + sizeof storage, [](unsigned char b) { return b; }));
  copy->~Key();
  EXPECT_TRUE(std::all_of(storage, storage + sizeof storage, [](unsigned char b) { return !b; }));
}

TEST_F(KeyCrypto, KeyDependsOnTrimmedMachineIdOnly) {
  auto encrypted = kc::encrypt(kPem, machine_id_);
  ASSERT_TRUE(encrypted);
  write_file(machine_id_, std::string("  ") + kMachineId + "\r\n\n");
  EXPECT_TRUE(kc::decrypt(*encrypted, machine_id_));
  write_file(machine_id_, "0000000000000000000000000000000a\n");
  auto other = kc::decrypt(*encrypted, machine_id_);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.message(), "AES-256-GCM decryption failed (wrong machine or corrupted data)");
}

TEST_F(KeyCrypto, EmptyMachineIdIsUsedAsIs) {
  write_file(machine_id_, "\n");
  auto encrypted = kc::encrypt("x", machine_id_);
  ASSERT_TRUE(encrypted) << encrypted.message();
  EXPECT_EQ(*kc::decrypt(*encrypted, machine_id_), "x");
}

TEST_F(KeyCrypto, MissingMachineId) {
  const auto missing = dir_ / "absent";
  const std::string expected = "Failed to read /etc/machine-id: No such file or directory";
  EXPECT_EQ(kc::encrypt("x", missing).message(), expected);
  EXPECT_EQ(kc::decrypt("AAAA", missing).message(), expected);
  EXPECT_EQ(kc::derive_key(missing).message(), expected);
}

TEST_F(KeyCrypto, DecryptErrors) {
  auto valid = kc::encrypt(kPem, machine_id_);
  ASSERT_TRUE(valid);
  std::string flipped = *valid;
  flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
  std::string unpadded = *kc::encrypt("abc", machine_id_);  // 31 bytes: ends in "=="
  ASSERT_EQ(unpadded.substr(unpadded.size() - 2), "==");
  unpadded.resize(unpadded.size() - 2);

  const std::vector<std::uint8_t> bytes27(27, 0x41);
  const struct {
    std::string text;
    std::string error_prefix;
  } cases[] = {
      {flipped, "AES-256-GCM decryption failed (wrong machine or corrupted data)"},
      {"!" + valid->substr(1), "Base64 decode failed: "},
      {unpadded, "Base64 decode failed: "},
      {kc::base64_encode(bytes27), "Encrypted data too short"},
      {"", "Encrypted data too short"},
  };
  for (const auto& c : cases) {
    auto result = kc::decrypt(c.text, machine_id_);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.message().substr(0, c.error_prefix.size()), c.error_prefix) << c.text;
  }
}

TEST_F(KeyCrypto, EmptyPlainTextIs28Bytes) {
  auto encrypted = kc::encrypt("", machine_id_);
  ASSERT_TRUE(encrypted);
  EXPECT_EQ(kc::base64_decode(*encrypted)->size(), 28u);
  auto plain = kc::decrypt(*encrypted, machine_id_);
  ASSERT_TRUE(plain) << plain.message();
  EXPECT_EQ(*plain, "");
}

TEST_F(KeyCrypto, NonUtf8PlainTextIsRejected) {
  auto encrypted = kc::encrypt("ok\xff", machine_id_);
  ASSERT_TRUE(encrypted);
  auto plain = kc::decrypt(*encrypted, machine_id_);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.message().rfind("Decrypted data is not valid UTF-8: ", 0), 0u) << plain.message();
}

TEST(Base64, Rfc4648VectorsAndStrictDecoding) {
  const std::pair<std::string, std::string> vectors[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"},
                                                         {"\xfb\xff", "+/8="}};
  for (const auto& [plain, text] : vectors) {
    const std::vector<std::uint8_t> bytes(plain.begin(), plain.end());
    EXPECT_EQ(kc::base64_encode(bytes), text);
    auto decoded = kc::base64_decode(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(*decoded, bytes);
  }
  for (const char* bad : {"Zg", "Zg=", "Zm8", "Zh==", "Zm9=", "Zg==Zg==", "Z===", "====", "Zm 9v",
                          "Zm9v\n", "Zm-_"}) {
    EXPECT_FALSE(kc::base64_decode(bad)) << bad;
  }
}

// The layout is the standard one: an independent implementation (Python `cryptography`) reads what
// we write and writes what we read.
class Interop : public KeyCrypto {
 protected:
  // Runs the script with the machine-id path as its first argument; returns its output or nullopt.
  std::optional<std::string> python(const std::string& script, const std::string& arg) {
    const auto script_path = dir_ / "interop.py";
    write_file(script_path, script);
    const std::string command =
        "python3 " + script_path.string() + " " + machine_id_.string() + " '" + arg + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    if (::pclose(pipe) != 0) return std::nullopt;
    return out;
  }

  void SetUp() override {
    KeyCrypto::SetUp();
    if (std::system("python3 -c 'import cryptography' >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "python3 with the cryptography package is not installed";
    }
  }

  static constexpr const char* kPrelude = R"(
import base64, os, sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
ikm = open(sys.argv[1], "rb").read().strip()
key = HKDF(algorithm=hashes.SHA256(), length=32, salt=b"quill-harbor-seal-makeword-glyph-k7",
           info=b"edge-private-key-encryption").derive(ikm)
)";
};

TEST_F(Interop, PythonEncryptsWeDecrypt) {
  const std::string script = std::string(kPrelude) + R"(
nonce = os.urandom(12)
sealed = AESGCM(key).encrypt(nonce, sys.argv[2].encode(), None)
sys.stdout.write(base64.b64encode(nonce + sealed).decode())
)";
  auto encrypted = python(script, "secret key text");
  ASSERT_TRUE(encrypted);
  auto plain = kc::decrypt(*encrypted, machine_id_);
  ASSERT_TRUE(plain) << plain.message();
  EXPECT_EQ(*plain, "secret key text");
}

TEST_F(Interop, WeEncryptPythonDecrypts) {
  const std::string script = std::string(kPrelude) + R"(
data = base64.b64decode(sys.argv[2], validate=True)
sys.stdout.write(AESGCM(key).decrypt(data[:12], data[12:], None).decode())
)";
  auto encrypted = kc::encrypt(kPem, machine_id_);
  ASSERT_TRUE(encrypted);
  auto plain = python(script, *encrypted);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, kPem);
}

}  // namespace
