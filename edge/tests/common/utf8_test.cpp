#include "common/utf8.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf8, Validation) {
  const std::pair<std::string_view, std::optional<std::size_t>> cases[] = {
      {"", std::nullopt},
      {"plain ascii", std::nullopt},
      {"edge-\xc3\xbc \xe2\x80\x94 \xf0\x9f\x94\x91", std::nullopt},  // ü — and a 4-byte sign
      {"a\xff", 1},
      {"a\xc0\xaf", 1},         // overlong "/"
      {"\xed\xa0\x80", 0},      // surrogate
      {"\xf4\x90\x80\x80", 0},  // above U+10FFFF
      {"ok\xe2\x80", 2},        // cut short
      {"\xe2\x28\xa1", 0},      // bad continuation
  };
  for (const auto& [text, offset] : cases) EXPECT_EQ(mce::utf8_error_offset(text), offset);
}

}  // namespace
