#include "text.h"

#include <gtest/gtest.h>

namespace mcu {
namespace {

TEST(DecodeUtf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"active\n", "active\n"},
      {"gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F"},  // valid two-byte forms
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},      // valid four-byte form
      {"a\xFF"
       "b",
       "a" + r + "b"},                      // byte that never starts a form
      {"\xC3", r},                          // truncated at the end
      {"\xE2\x82x", r + "x"},               // truncated three-byte form: one
      {"\xC0\xAF", r + r},                  // overlong: two
      {"\xED\xA0\x80", r + r + r},          // surrogate: three
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\x80\x80", r + r},                  // stray continuation bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(Trim, RemovesWhiteSpaceAtBothEndsOnly) {
  EXPECT_EQ(trim("  gw-7\n"), "gw-7");
  EXPECT_EQ(trim("\t a b \r\n"), "a b");
  EXPECT_EQ(trim(" \t\n "), "");
  EXPECT_EQ(trim(""), "");
}

TEST(ParseDecimalPort, AcceptsDecimalZeroToMaxOnly) {
  EXPECT_EQ(parse_decimal_port("8443"), 8443);
  EXPECT_EQ(parse_decimal_port("08443"), 8443);  // not octal
  EXPECT_EQ(parse_decimal_port("0"), 0);
  EXPECT_EQ(parse_decimal_port("65535"), 65535);
  EXPECT_EQ(parse_decimal_port("0000000000000000000443"), 443);
  for (const char* bad :
       {"", "65536", "70000", "-1", "+1", "0x10", " 1", "1 ", "1.0", "99999999999999999999"}) {
    EXPECT_FALSE(parse_decimal_port(bad)) << bad;
  }
}

}  // namespace
}  // namespace mcu
