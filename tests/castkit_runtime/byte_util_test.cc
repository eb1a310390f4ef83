// Base64, hexadecimal text, random bytes and the ASCII case helpers.
#include <gtest/gtest.h>

#include "castkit/util/base64.h"
#include "castkit/util/crypto/random_bytes.h"
#include "castkit/util/stringutil.h"

namespace castkit {
namespace {

TEST(Base64Test, EncodeDecodeRoundTrip) {
  const struct {
    std::vector<uint8_t> bytes;
    const char* text;
  } kCases[] = {
      {{}, ""},
      {{0xff}, "/w=="},
      {{0xfb, 0xef}, "++8="},
      {{'a', 'b', 'c'}, "YWJj"},
      {{0, 0, 0, 0}, "AAAAAA=="},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
    std::vector<uint8_t> out = {9, 9};
    ASSERT_TRUE(Base64Decode(c.text, &out)) << c.text;
    EXPECT_EQ(out, c.bytes) << c.text;
  }
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> back;
  ASSERT_TRUE(Base64Decode(Base64Encode(all), &back));
  EXPECT_EQ(back, all);
}

TEST(Base64Test, RejectsWhatIsNotCanonicalAndKeepsOutput) {
  const char* const kCases[] = {
      "QUJDR",     // length not a multiple of 4
      "QU*D",      // outside the alphabet
      "QUJD QUJD",  // a blank
      " QUJ",      // a leading blank the decoder would skip
      "QUJ\n",     // a line break
      "=QUJ",      // "=" at the start
      "Q=JD",      // "=" in the middle
      "QU=D",      // "=" followed by data
      "QUJD=AAA",  // "=" before a later group
      "Q===",      // three padding characters
      "====",
      "QUJD-_==",  // URL-safe alphabet
  };
  for (const char* text : kCases) {
    std::vector<uint8_t> out = {1, 2, 3};
    EXPECT_FALSE(Base64Decode(text, &out)) << text;
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3})) << text;
  }
  std::string text_out = "kept";
  EXPECT_TRUE(Base64Decode("", &text_out));
  EXPECT_EQ(text_out, "");
  EXPECT_TRUE(Base64Decode("YWI=", &text_out));
  EXPECT_EQ(text_out, "ab");
}

TEST(HexEncodeTest, LowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(HexEncode(std::vector<uint8_t>{0x00, 0x0f, 0xa0}), "000fa0");
  EXPECT_EQ(HexEncode(std::vector<uint8_t>{}), "");
  EXPECT_EQ(HexEncode(std::vector<uint8_t>(16, 0xAB)).size(), 32u);
}

TEST(RandomBytesTest, SixteenFreshBytes) {
  const std::array<uint8_t, 16> a = GenerateRandomBytes16();
  const std::array<uint8_t, 16> b = GenerateRandomBytes16();
  EXPECT_NE(a, b);
  std::vector<uint8_t> empty;
  GenerateRandomBytes(empty);  // Nothing to fill is fine.
}

TEST(AsciiCaseTest, UpperAndCompare) {
  std::string text = "answer_1\xc3\xa9z";
  ToUpperAscii(text);
  EXPECT_EQ(text, "ANSWER_1\xc3\xa9Z");
  EXPECT_EQ(ToUpperAscii(std::string_view("offer")), "OFFER");

  const struct {
    const char* a;
    const char* b;
    bool equal;
  } kCases[] = {
      {"Answer", "ANSWER", true},
      {"ANSWER", "ANSWERS", false},
      {"", "", true},
      {"h264", "H264", true},
      {"\xc3\xa9", "\xc3\x89", false},  // non-ASCII letters are not folded
      {"a_b", "A-B", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(EqualsAsciiIgnoreCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace castkit
