#include "common/secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "common/secret_file.h"

namespace mce {
namespace {

// Gives memory from the heap and, when it is given back, notes whether every byte was zero.
struct Given {
  static inline std::vector<bool> all_zero;
};
template <typename T>
struct CheckingAllocator {
  using value_type = T;
  CheckingAllocator() noexcept = default;
  template <typename U>
  CheckingAllocator(const CheckingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(p);
    Given::all_zero.push_back(
        std::all_of(bytes, bytes + n * sizeof(T), [](unsigned char b) { return b == 0; }));
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const CheckingAllocator<U>&) const noexcept {
    return true;
  }
};

bool holds(const void* object, std::size_t size, std::string_view text) {
  const auto* bytes = static_cast<const char*>(object);
  return std::string_view(bytes, size).find(text) != std::string_view::npos;
}

TEST(Secret, EveryBufferAGrowingSecretLeavesBehindIsWipedBeforeItIsGivenBack) {
  using Text = std::basic_string<char, std::char_traits<char>,
                                 WipingAllocator<char, CheckingAllocator<char>>>;
  Given::all_zero.clear();
  {
    Text text;
    for (int i = 0; i < 200; ++i) text += "-----PRIVATE KEY LINE-----";
  }
  // Several reallocations and the last buffer, each zero when given back.
  ASSERT_GE(Given::all_zero.size(), 3u);
  EXPECT_TRUE(
      std::all_of(Given::all_zero.begin(), Given::all_zero.end(), [](bool z) { return z; }));
}

TEST(Secret, AShortSecretIsWipedFromTheObjectItself) {
  // Short texts live inside the object, not in memory from the allocator.
  alignas(SecureString) unsigned char storage[sizeof(SecureString)];
  auto* code = new (storage) SecureString("pc-4711");
  ASSERT_TRUE(holds(storage, sizeof storage, "pc-4711"));
  code->~SecureString();
  EXPECT_FALSE(holds(storage, sizeof storage, "pc-4711"));

  // A move leaves nothing behind in the object moved from.
  SecureString from("pc-4712");
  SecureString to(std::move(from));
  EXPECT_FALSE(holds(&from, sizeof from, "pc-4712"));
  EXPECT_EQ(to, "pc-4712");
  SecureString assigned;
  assigned = std::move(to);
  EXPECT_FALSE(holds(&to, sizeof to, "pc-4712"));
  EXPECT_EQ(assigned, "pc-4712");
}

TEST(Secret, PlainStringsAreWipedWholeWhenTakenOrWiped) {
  std::string plain(300, 'k');
  plain.resize(10);  // the bytes beyond the size held the secret too
  const SecureString taken = SecureString::take(plain);
  EXPECT_EQ(taken, std::string(10, 'k'));
  EXPECT_TRUE(plain.empty());
  EXPECT_FALSE(holds(plain.data(), plain.capacity(), "k"));
}

TEST(Secret, SecretFilesAreReadWholeAndBounded) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "mce_secret_file";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string key = "-----BEGIN PRIVATE KEY-----\n" + std::string(10000, 'A') + "\n";
  std::ofstream(dir / "key.pem", std::ios::binary) << key;
  std::ofstream(dir / "huge", std::ios::binary) << std::string(kMaxSecretFileBytes + 1, 'x');

  auto read = read_secret_file(dir / "key.pem");
  ASSERT_TRUE(read) << read.message();
  EXPECT_EQ(*read, key);
  EXPECT_EQ(read_secret_file(dir / "absent").message(), "No such file or directory");
  EXPECT_EQ(read_secret_file(dir / "huge").message(), "file larger than 1 MiB");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace mce
