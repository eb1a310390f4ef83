// Request lines, line cutting and the exact text of outgoing messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/ipc_protocol.h"

namespace vorlacastd {
namespace {

using json = nlohmann::json;

struct ParseCase {
  std::string line;
  std::optional<ClientRequest> expected;  // nullopt: the line is not a request
};

TEST(ParseClientRequest, Table) {
  const std::vector<ParseCase> cases = {
      {R"({"id":1,"method":"get_state"})", ClientRequest{1, "get_state", nullptr}},
      {R"({"method":"list_devices","id":2,"params":{"x":1},"extra":true})",
       ClientRequest{2, "list_devices", json{{"x", 1}}}},
      {R"(  {"id":0,"method":"m"}  )", ClientRequest{0, "m", nullptr}},
      {"\t{\"id\":0,\"method\":\"m\"}\r\n", ClientRequest{0, "m", nullptr}},
      {R"({"id":18446744073709551615,"method":"get_state"})",
       ClientRequest{18446744073709551615ull, "get_state", nullptr}},
      {R"({"id":3,"method":"start_cast","params":{"device_id":"a"}})",
       ClientRequest{3, "start_cast", json{{"device_id", "a"}}}},
      {R"({"id":3,"method":"x","params":null})", ClientRequest{3, "x", nullptr}},
      // Repeated members that are not read do not matter.
      {R"({"id":3,"method":"x","other":1,"other":2})", ClientRequest{3, "x", nullptr}},
      // A repeated member inside params is the params' own business.
      {R"({"id":3,"method":"x","params":{"id":1,"id":2}})", ClientRequest{3, "x", json{{"id", 2}}}},
      {R"([3,"get_state"])", ClientRequest{3, "get_state", nullptr}},
      {R"([4,"start_cast",{"device_id":"b"}])", ClientRequest{4, "start_cast", json{{"device_id", "b"}}}},
      {R"({"id":5,"method":"caf\u00e9"})", ClientRequest{5, "caf\xc3\xa9", nullptr}},
      // Invalid lines.
      {R"([3])", std::nullopt},
      {R"([3,"a",null,4])", std::nullopt},
      {R"([])", std::nullopt},
      {R"(["3","get_state"])", std::nullopt},
      {R"({"id":-1,"method":"get_state"})", std::nullopt},
      {R"({"id":-0,"method":"get_state"})", std::nullopt},
      {R"({"id":1.5,"method":"get_state"})", std::nullopt},
      {R"({"id":1.0,"method":"get_state"})", std::nullopt},
      {R"({"id":1e2,"method":"get_state"})", std::nullopt},
      {R"({"id":"1","method":"get_state"})", std::nullopt},
      {R"({"id":null,"method":"get_state"})", std::nullopt},
      {R"({"id":18446744073709551616,"method":"get_state"})", std::nullopt},
      {R"({"id":1,"method":7})", std::nullopt},
      {R"({"method":"get_state"})", std::nullopt},
      {R"({"id":1})", std::nullopt},
      {R"({"id":1,"id":2,"method":"get_state"})", std::nullopt},
      {R"({"id":1,"method":"get_state","method":"get_state"})", std::nullopt},
      {R"({"id":1,"method":"get_state","params":1,"params":2})", std::nullopt},
      {R"({"id":1,"method":"get_state"} x)", std::nullopt},
      {R"({"id":1,"method":"get_state"}{})", std::nullopt},
      {"{\"id\":1,\"method\":\"get_state\"}\x0b", std::nullopt},
      // The whole line is the value: nothing the JSON reader might stop at or skip.
      {std::string("{\"id\":1,\"method\":\"get_state\"}\0", 30), std::nullopt},
      {std::string("{\"id\":1,\"method\":\"get_state\"}\0{\"id\":2}", 38), std::nullopt},
      {std::string("{\"id\":1,\"method\":\"get_state\"} \0 ", 32), std::nullopt},
      {std::string("\0{\"id\":1,\"method\":\"get_state\"}", 30), std::nullopt},
      {std::string("[1,\"get_state\"]\0", 16), std::nullopt},
      {"\xEF\xBB\xBF{\"id\":1,\"method\":\"get_state\"}", std::nullopt},
      {"\xEF\xBB\xBF[1,\"get_state\"]", std::nullopt},
      {" \xEF\xBB\xBF{\"id\":1,\"method\":\"get_state\"}", std::nullopt},
      {"{\"id\":1,\"method\":\"get_state\"}\xEF\xBB\xBF", std::nullopt},
      // U+FEFF inside a text is only a character.
      {"{\"id\":1,\"method\":\"\xEF\xBB\xBF\"}", ClientRequest{1, "\xEF\xBB\xBF", nullptr}},
      {"not json", std::nullopt},
      {"1", std::nullopt},
      {R"("text")", std::nullopt},
      {R"({"id":1,"method":"get_state",})", std::nullopt},
      {R"({"id":1,/*c*/"method":"get_state"})", std::nullopt},
      {std::string(100000, '[') + std::string(100000, ']'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 80));
    auto got = parse_client_request(c.line);
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << got.error().outermost();
      EXPECT_EQ(*got, *c.expected);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

TEST(ParseClientRequest, SyntaxErrorsCarryLineAndColumn) {
  auto got = parse_client_request("not json");
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().outermost().find("line 1, column"), std::string::npos) << got.error().outermost();
}

TEST(BlankLine, UnicodeWhiteSpaceOnly) {
  EXPECT_TRUE(is_blank_line(""));
  EXPECT_TRUE(is_blank_line(" \t\r\f\v"));
  EXPECT_TRUE(is_blank_line("\xc2\xa0\xe2\x80\x83\xe3\x80\x80"));  // NBSP, EM SPACE, IDEOGRAPHIC SPACE
  EXPECT_FALSE(is_blank_line(" x "));
  EXPECT_FALSE(is_blank_line("\xe2\x80\x8b"));  // ZERO WIDTH SPACE is not white space
}

TEST(ServerMessageLine, ExactText) {
  struct Case {
    ServerMessage message;
    std::string line;
  };
  const std::vector<Case> cases = {
      {ResponseMessage{7, json(nullptr), std::nullopt}, "{\"type\":\"response\",\"id\":7,\"result\":null}\n"},
      {ResponseMessage{8, std::nullopt, "unknown method \"pause\""},
       "{\"type\":\"response\",\"id\":8,\"error\":\"unknown method \\\"pause\\\"\"}\n"},
      {ResponseMessage{18446744073709551615ull, json{{"state", "idle"}}, std::nullopt},
       "{\"type\":\"response\",\"id\":18446744073709551615,\"result\":{\"state\":\"idle\"}}\n"},
      {ResponseMessage{0, json::array(), std::nullopt}, "{\"type\":\"response\",\"id\":0,\"result\":[]}\n"},
      {EventMessage{"state_changed", json{{"state", "idle"}}},
       "{\"type\":\"event\",\"event\":\"state_changed\",\"data\":{\"state\":\"idle\"}}\n"},
      // Nested objects come out with sorted keys, whatever the insertion order.
      {EventMessage{"e", json::parse(R"({"b":1,"a":{"d":2,"c":3}})")},
       "{\"type\":\"event\",\"event\":\"e\",\"data\":{\"a\":{\"c\":3,\"d\":2},\"b\":1}}\n"},
      // Escapes: quote, backslash, tab, 0x01; 0x7f, é and the slash stay raw.
      {ResponseMessage{1, std::nullopt, std::string("a\"b\\c\td\x01" "e\x7f\xc3\xa9/\b\f\n\r\x1f")},
       "{\"type\":\"response\",\"id\":1,\"error\":\"a\\\"b\\\\c\\td\\u0001e\x7f\xc3\xa9/\\b\\f\\n\\r\\u001f\"}\n"},
      // Invalid UTF-8 inside a value never makes the writer fail.
      {ResponseMessage{2, std::nullopt, std::string("x\xff")},
       "{\"type\":\"response\",\"id\":2,\"error\":\"x\xef\xbf\xbd\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(server_message_line(c.message), c.line);
}

// Feeds `chunks` and collects what the splitter yields; "ERR" marks a failure.
std::vector<std::string> split(const std::vector<std::string>& chunks, size_t max_line) {
  LineSplitter splitter(max_line);
  std::vector<std::string> out;
  for (const auto& chunk : chunks) {
    splitter.append(chunk);
    for (;;) {
      auto line = splitter.next();
      if (!line) {
        out.push_back("ERR");
        return out;
      }
      if (!*line) break;
      out.push_back(**line);
    }
  }
  auto last = splitter.finish();
  if (!last) {
    out.push_back("ERR");
  } else if (*last) {
    out.push_back(**last);
  }
  return out;
}

TEST(LineSplitter, Table) {
  struct Case {
    std::vector<std::string> chunks;
    size_t max_line;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {{"a\nb\n"}, 100, {"a", "b"}},
      {{"a\r\nb\r\n"}, 100, {"a", "b"}},
      {{"a\r\r\n"}, 100, {"a\r"}},  // only one carriage return goes
      {{"a\rb\n"}, 100, {"a\rb"}},  // a carriage return inside stays
      {{"a", "b", "\r", "\nc"}, 100, {"ab", "c"}},  // split across reads; last line unterminated
      {{"tail\r"}, 100, {"tail\r"}},  // unterminated: nothing stripped
      {{"\n\n"}, 100, {"", ""}},
      {{""}, 100, {}},
      {{"12345\n"}, 5, {"12345"}},
      {{"12345\r\n"}, 5, {"12345"}},
      {{"123456\n"}, 5, {"ERR"}},
      {{"123", "456"}, 5, {"ERR"}},  // too long before its line feed arrives
      {{"ok\n\xff\n"}, 100, {"ok", "ERR"}},
      {{"\xc3"}, 100, {"ERR"}},  // truncated sequence at the end of the stream
      {{"\xc3", "\xa9\n"}, 100, {"\xc3\xa9"}},  // a character split across reads
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.chunks));
    EXPECT_EQ(split(c.chunks, c.max_line), c.lines);
  }
}

TEST(LineSplitter, ManyLinesInOneBigRead) {
  std::string input;
  for (int i = 0; i < 20000; ++i) input += std::to_string(i) + "\n";
  auto lines = split({input}, 100);
  ASSERT_EQ(lines.size(), 20000u);
  EXPECT_EQ(lines.front(), "0");
  EXPECT_EQ(lines.back(), "19999");
}

}  // namespace
}  // namespace vorlacastd
