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

TEST(CutText, KeepsTheStartAndTellsTheLength) {
  struct Case {
    std::string in;
    size_t limit;
    std::string out;
  };
  const std::string euro = "\xe2\x82\xac";  // three bytes
  const Case cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd\xe2\x80\xa6 (5 bytes)"},
      {std::string(1 << 20, 'x'), 3, "xxx\xe2\x80\xa6 (1048576 bytes)"},
      // The cut never ends inside a UTF-8 sequence.
      {"ab" + euro + "cd", 3, "ab\xe2\x80\xa6 (7 bytes)"},
      {"ab" + euro + "cd", 4, "ab\xe2\x80\xa6 (7 bytes)"},
      {"ab" + euro + "cd", 5, "ab" + euro + "\xe2\x80\xa6 (7 bytes)"},
      {"\xf0\x9f\x98\x80z", 3, "\xe2\x80\xa6 (5 bytes)"},
      // Bytes that are no UTF-8 at all are cut at the limit, give or take three.
      {std::string(100, '\x80'), 10, std::string(7, '\x80') + "\xe2\x80\xa6 (100 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::cut_text(c.in, c.limit), c.out) << c.in.substr(0, 20);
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
