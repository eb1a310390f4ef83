#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DebugQuote, EscapesWhatWouldBreakOrHideInALogLine) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"Living Room", R"("Living Room")"},
      {R"(Test "TV" <1>)", R"("Test \"TV\" <1>")"},
      {R"(a\b)", R"("a\\b")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"\x1b[31m", R"("\u{1b}[31m")"},
      {"\x7f", R"("\u{7f}")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // UTF-8 passes through
  };
  for (const auto& c : cases) EXPECT_EQ(base::debug_quote(c.in), c.out) << c.in;
}

TEST(AsciiIequals, FoldsOnlyAsciiLetters) {
  EXPECT_TRUE(base::ascii_iequals("LOCATION", "location"));
  EXPECT_TRUE(base::ascii_iequals("_googlecast._TCP.local.", "_googlecast._tcp.LOCAL."));
  EXPECT_FALSE(base::ascii_iequals("location", "locations"));
  EXPECT_FALSE(base::ascii_iequals("[", "{"));                     // 0x5b vs 0x7b: not letters
  EXPECT_FALSE(base::ascii_iequals("\xc3\x89", "\xc3\xa9"));       // É vs é: not ASCII
}

}  // namespace
