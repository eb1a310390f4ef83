#include "base/utf8.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace base::utf8 {
namespace {

const std::string R = "\xef\xbf\xbd";  // U+FFFD

TEST(Utf8Test, ValidationAndLossyDecoding) {
  struct Case {
    const char* what;
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const Case cases[] = {
      {"empty", "", true, ""},
      {"ascii", "abc", true, "abc"},
      {"two bytes", "\xc3\xa9", true, "\xc3\xa9"},
      {"three bytes", "\xe2\x82\xac", true, "\xe2\x82\xac"},
      {"four bytes", "\xf0\x9d\x84\x9e", true, "\xf0\x9d\x84\x9e"},
      {"highest code point", "\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf"},
      {"last before surrogates", "\xed\x9f\xbf", true, "\xed\x9f\xbf"},
      {"NUL", std::string("a\0b", 3), true, std::string("a\0b", 3)},
      {"overlong two-byte NUL", "\xc0\x80", false, R + R},
      {"overlong two-byte slash", "\xc1\xaf", false, R + R},
      {"overlong three-byte", "\xe0\x80\xaf", false, R + R + R},
      {"overlong four-byte", "\xf0\x80\x80\xaf", false, R + R + R + R},
      {"surrogate high", "\xed\xa0\x80", false, R + R + R},
      {"surrogate low", "\xed\xbf\xbf", false, R + R + R},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false, R + R + R + R},
      {"lead F5", "\xf5\x80\x80\x80", false, R + R + R + R},
      {"byte FF", "\xff", false, R},
      {"byte FE", "a\xfe" "b", false, "a" + R + "b"},
      {"lone continuation bytes", "\x80\xbf", false, R + R},
      {"truncated two-byte at end", "a\xc3", false, "a" + R},
      {"truncated three-byte", "\xe2\x82" "b", false, R + "b"},
      {"truncated four-byte at end", "\xf0\x9d\x84", false, R},
      {"truncated then valid", "\xf0\x9d\xc3\xa9", false, R + "\xc3\xa9"},
      // One U+FFFD per maximal ill-formed subsequence.
      {"mixed", "\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64", false,
       "a" + R + R + R + "b" + R + "c" + R + R + "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(is_valid(c.bytes), c.valid);
    EXPECT_EQ(lossy(c.bytes), c.lossy);
  }
}

TEST(Utf8Test, LossyOutputIsAlwaysValidAndKeepsValidInput) {
  std::mt19937 rng(1234);
  std::uniform_int_distribution<int> byte(0, 255), len(0, 12);
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    for (int n = len(rng); n > 0; --n) s.push_back(static_cast<char>(byte(rng)));
    const std::string out = lossy(s);
    ASSERT_TRUE(is_valid(out));
    if (is_valid(s)) {
      ASSERT_EQ(out, s);
    }
  }
}

TEST(Utf8Test, WhiteSpaceProperty) {
  const char32_t white[] = {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x20, 0x85, 0xa0, 0x1680, 0x2000,
                            0x2005, 0x200a, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000};
  const char32_t not_white[] = {0x00, 0x08, 0x0e, 0x1f, 0x21, 0x41, 0x84, 0x86, 0x180e,
                                0x200b, 0x200c, 0x2060, 0xfeff, 0x10ffff};
  for (char32_t c : white) EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<uint32_t>(c);
  for (char32_t c : not_white) EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<uint32_t>(c);
}

TEST(Utf8Test, Trim) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"   ", ""},
      {"abc", "abc"},
      {" \t\r\nabc def\n ", "abc def"},
      {"\xe3\x80\x80name\xc2\xa0", "name"},                               // U+3000, U+00A0
      {"\xe2\x80\x8bname\xe2\x80\x8b", "\xe2\x80\x8bname\xe2\x80\x8b"},  // U+200B is not White_Space
      {"\xc2\x85x\xe2\x80\xa9", "x"},                                     // U+0085, U+2029
      {" \xc3\xa9 ", "\xc3\xa9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim(in), out) << in;
}

}  // namespace
}  // namespace base::utf8
