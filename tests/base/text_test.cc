#include "base/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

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

TEST(StrayJsonBytes, NulAnywhereOrALeadingByteOrderMark) {
  const std::pair<std::string, std::optional<std::string_view>> cases[] = {
      {R"({"id":1})", std::nullopt},
      {"", std::nullopt},
      {std::string("{\"id\":1}\0", 9), "a NUL byte"},
      {std::string("\0{}", 3), "a NUL byte"},
      {std::string("{\"a\":\"x\0y\"}", 11), "a NUL byte"},
      {"\xEF\xBB\xBF{}", "a byte-order mark"},
      {" \xEF\xBB\xBF{}", std::nullopt},  // not at the start: the reader rejects it itself
      {"{\"a\":\"\xEF\xBB\xBF\"}", std::nullopt},  // U+FEFF inside a text is just a character
  };
  for (const auto& [line, found] : cases) EXPECT_EQ(base::stray_json_bytes(line), found) << line;
}

TEST(AsciiIequals, FoldsOnlyAsciiLetters) {
  EXPECT_TRUE(base::ascii_iequals("LOCATION", "location"));
  EXPECT_TRUE(base::ascii_iequals("_googlecast._TCP.local.", "_googlecast._tcp.LOCAL."));
  EXPECT_FALSE(base::ascii_iequals("location", "locations"));
  EXPECT_FALSE(base::ascii_iequals("[", "{"));                     // 0x5b vs 0x7b: not letters
  EXPECT_FALSE(base::ascii_iequals("\xc3\x89", "\xc3\xa9"));       // É vs é: not ASCII
}

}  // namespace
