// The bus line format: building request lines, reading event lines and
// cutting a byte stream into lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorla-utils/bus_line.h"

namespace {

using nlohmann::json;
using vorla::ParsedLine;

TEST(SubscribeLine, IsCompactSortedAndEndsWithOneLineFeed) {
  EXPECT_EQ(vorla::make_subscribe_line("vorla.command.cast.**"),
            "{\"id\":\"sub\",\"method\":\"events.subscribe\",\"params\":{\"filter\":\"vorla.command.cast.**\"}}\n");
}

struct ParseCase {
  const char* name;
  std::string line;
  ParsedLine::Kind kind;
  std::string event = {};
  uint64_t timestamp = 0;
  json data = nullptr;
};

std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseBusLine, TurnsOnlyObjectsWithAStringEventIntoEvents) {
  using K = ParsedLine::Kind;
  const ParseCase cases[] = {
      {"minimal event", R"({"event":"vorla.command.cast.stop"})", K::Event, "vorla.command.cast.stop"},
      {"carriage return before line feed", "{\"event\":\"a\"}\r", K::Event, "a"},
      {"surrounding JSON white space", " \t{\"event\":\"a\"} \t\r", K::Event, "a"},
      {"data and timestamp", R"({"data":{"device_id":"d1"},"event":"a","timestamp":17,"x":[1]})", K::Event, "a", 17,
       json{{"device_id", "d1"}}},
      {"data null", R"({"data":null,"event":"a"})", K::Event, "a", 0, nullptr},
      {"largest timestamp", R"({"event":"a","timestamp":18446744073709551615})", K::Event, "a", UINT64_MAX},
      {"timestamp too large", R"({"event":"a","timestamp":18446744073709551616})", K::Event, "a", 0},
      {"negative timestamp", R"({"event":"a","timestamp":-1})", K::Event, "a", 0},
      {"fractional timestamp", R"({"event":"a","timestamp":1.5})", K::Event, "a", 0},
      {"timestamp in exponent form", R"({"event":"a","timestamp":1e3})", K::Event, "a", 0},
      {"timestamp as string", R"({"event":"a","timestamp":"5"})", K::Event, "a", 0},
      {"duplicate member keeps the last", R"({"event":"a","event":"b"})", K::Event, "b"},
      {"escaped event text", R"({"event":"a\nb\u00e9"})", K::Event, "a\nb\xC3\xA9"},
      {"empty line", "", K::Ignored},
      {"blank line", "   \t", K::Ignored},
      {"Unicode white space only", "\xC2\xA0\xE2\x80\x83", K::Ignored},
      {"Unicode white space before JSON", "\xC2\xA0{\"event\":\"a\"}", K::Ignored},
      {"plain text", "hello", K::Ignored},
      {"array", R"([{"event":"a"}])", K::Ignored},
      {"string", R"("event")", K::Ignored},
      {"object without event", R"({"id":"sub","result":true})", K::Ignored},
      {"event a number", R"({"event":5})", K::Ignored},
      {"event null", R"({"event":null})", K::Ignored},
      {"trailing garbage", R"({"event":"a"} x)", K::Ignored},
      {"two values", R"({"event":"a"}{"event":"b"})", K::Ignored},
      {"truncated", R"({"event":"a")", K::Ignored},
      {"comment", R"({"event":"a"} // c)", K::Ignored},
      // The whole line is the value: nothing the reader might stop at or skip.
      {"NUL byte after the value", std::string("{\"event\":\"a\"}\0", 14), K::Ignored},
      {"NUL byte and more after the value", std::string("{\"event\":\"a\"}\0{\"x\":1}", 21), K::Ignored},
      {"NUL byte before the value", std::string("\0{\"event\":\"a\"}", 14), K::Ignored},
      {"NUL byte inside a text", std::string("{\"event\":\"a\0\"}", 14), K::Ignored},
      {"byte-order mark before the value", "\xEF\xBB\xBF{\"event\":\"a\"}", K::Ignored},
      {"byte-order mark after blanks", " \xEF\xBB\xBF{\"event\":\"a\"}", K::Ignored},
      {"U+FEFF inside a text", "{\"event\":\"\xEF\xBB\xBF\"}", K::Event, "\xEF\xBB\xBF"},
      {"lone surrogate escape", R"({"event":"\ud800"})", K::Ignored},
      {"nesting of 128 levels", "{\"event\":\"a\",\"data\":" + nested_arrays(127) + "}", K::Event, "a", 0,
       json::parse(nested_arrays(127))},
      {"nesting of 129 levels", "{\"event\":\"a\",\"data\":" + nested_arrays(128) + "}", K::Ignored},
      {"brackets inside strings do not nest", "{\"event\":\"" + std::string(500, '[') + "\"}", K::Event,
       std::string(500, '[')},
      {"escaped quote inside a string", R"({"event":"\"[[","data":"\\"})", K::Event, "\"[[", 0, json("\\")},
      {"very deep nesting", std::string(100000, '['), K::Ignored},
      {"invalid UTF-8 in a string", "{\"event\":\"a\xFF\"}", K::InvalidUtf8},
      {"invalid UTF-8 in plain text", "\xC0\xAF", K::InvalidUtf8},
      {"encoded surrogate", "{\"event\":\"\xED\xA0\x80\"}", K::InvalidUtf8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedLine parsed = vorla::parse_bus_line(c.line);
    ASSERT_EQ(parsed.kind, c.kind);
    if (c.kind != K::Event) {
      EXPECT_FALSE(parsed.event.has_value());
      continue;
    }
    ASSERT_TRUE(parsed.event.has_value());
    EXPECT_EQ(parsed.event->event, c.event);
    EXPECT_EQ(parsed.event->timestamp, c.timestamp);
    EXPECT_EQ(parsed.event->data, c.data);
  }
}

TEST(ParseBusLine, ACarriageReturnWithoutLineFeedIsPlainWhiteSpace) {
  // A last piece before end of stream has no line feed; its "\r" stays and
  // is JSON white space, so the line still reads.
  EXPECT_EQ(vorla::parse_bus_line("{\"event\":\"a\"}\r", false).kind, ParsedLine::Kind::Event);
  EXPECT_EQ(vorla::parse_bus_line("\r", false).kind, ParsedLine::Kind::Ignored);
}

struct Collected {
  std::vector<std::string> lines;
  std::vector<bool> line_feeds;
  size_t skipped = 0;
};

vorla::LineSplitter::Sink sink_for(Collected& out) {
  return [&out](const vorla::LineSplitter::Line& line) {
    if (line.skipped) {
      ++out.skipped;
    } else {
      out.lines.emplace_back(line.text);
      out.line_feeds.push_back(line.had_line_feed);
    }
    return true;
  };
}

TEST(LineSplitter, JoinsLinesAcrossChunksAndKeepsALastPiece) {
  vorla::LineSplitter splitter;
  Collected out;
  auto sink = sink_for(out);
  for (std::string_view chunk : {"ab", "c\nd", "", "e\n\nf\r\n", "tail"}) ASSERT_TRUE(splitter.feed(chunk, sink));
  ASSERT_TRUE(splitter.finish(sink));
  EXPECT_EQ(out.lines, (std::vector<std::string>{"abc", "de", "", "f\r", "tail"}));
  EXPECT_EQ(out.line_feeds, (std::vector<bool>{true, true, true, true, false}));
  EXPECT_EQ(out.skipped, 0u);
}

TEST(LineSplitter, SkipsOverlongLinesUpToTheirLineFeedWithoutHoldingThem) {
  vorla::LineSplitter splitter;
  Collected out;
  auto sink = sink_for(out);
  const std::string at_limit(vorla::kMaxLineBytes, 'a');
  ASSERT_TRUE(splitter.feed(at_limit + "\n", sink));
  // An overlong line arriving in small chunks: nothing beyond the limit is kept.
  const std::string chunk(64 * 1024, 'b');
  for (size_t sent = 0; sent <= vorla::kMaxLineBytes * 3; sent += chunk.size()) {
    ASSERT_TRUE(splitter.feed(chunk, sink));
    ASSERT_LE(splitter.pending_bytes(), vorla::kMaxLineBytes);
  }
  ASSERT_TRUE(splitter.feed("bbb\nnext\n", sink));
  // An overlong line in one piece, then an overlong last piece.
  ASSERT_TRUE(splitter.feed(std::string(vorla::kMaxLineBytes + 1, 'c') + "\nafter\n", sink));
  ASSERT_TRUE(splitter.feed(std::string(vorla::kMaxLineBytes + 1, 'd'), sink));
  ASSERT_TRUE(splitter.finish(sink));
  ASSERT_EQ(out.lines.size(), 3u);
  EXPECT_EQ(out.lines[0], at_limit);
  EXPECT_EQ(out.lines[1], "next");
  EXPECT_EQ(out.lines[2], "after");
  EXPECT_EQ(out.skipped, 3u);
}

TEST(LineSplitter, StopsWhenTheSinkSaysSo) {
  vorla::LineSplitter splitter;
  std::vector<std::string> seen;
  auto sink = [&](const vorla::LineSplitter::Line& line) {
    seen.emplace_back(line.text);
    return line.text != "stop";
  };
  EXPECT_FALSE(splitter.feed("a\nstop\nb\n", sink));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "stop"}));
}

}  // namespace
