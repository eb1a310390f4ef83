#include "core/mdns/dns_message.h"

#include <gtest/gtest.h>

#include "tests/discovery/test_packets.h"

namespace core::mdns {
namespace {

using namespace discovery_testing;

TEST(DnsMessage, WrittenMessageParsesBackIdentically) {
  auto msg = cast_announcement("Mr. TV \\ Kitchen");
  msg.questions.push_back({"_googlecast._tcp.local.", rrtype::PTR, kClassIn, true});
  msg.additionals.push_back(addr("cc-1234.local.", "fe80::1:2"));
  msg.additionals.push_back({"x.local.", 99, kClassIn, false, 5, OtherData{{1, 2, 3}}});
  auto bytes = write_dns_message(msg);
  ASSERT_TRUE(bytes);
  auto parsed = parse_dns_message(*bytes);
  ASSERT_TRUE(parsed) << parsed.error().outermost();
  EXPECT_EQ(*parsed, msg);
  // The dot and backslash inside the instance label survive as one label.
  EXPECT_EQ(first_label(std::get<PtrData>(parsed->answers[0].data).target), "Mr. TV \\ Kitchen");
}

TEST(DnsMessage, CompressionIsFollowedAndEmptyTxtIsEmpty) {
  // Header, question "a.local." PTR, answer with a pointer to offset 12 and
  // an rdata name ending in a pointer to "local." (offset 14).
  std::vector<uint8_t> p = {0, 0, 0x84, 0, 0, 1, 0, 2, 0, 0, 0, 0,
                            1, 'a', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 12, 0, 1,
                            0xC0, 12, 0, 12, 0, 1, 0, 0, 0, 10, 0, 4, 1, 'b', 0xC0, 14,
                            0xC0, 12, 0, 16, 0x80, 1, 0, 0, 0, 10, 0, 1, 0};
  auto m = parse_dns_message(p);
  ASSERT_TRUE(m) << m.error().outermost();
  EXPECT_EQ(m->questions[0].name, "a.local.");
  EXPECT_EQ(m->answers[0].name, "a.local.");
  EXPECT_EQ(std::get<PtrData>(m->answers[0].data).target, "b.local.");
  EXPECT_TRUE(m->answers[1].cache_flush);
  EXPECT_TRUE(std::get<TxtData>(m->answers[1].data).strings.empty());
}

TEST(DnsMessage, MalformedMessagesAreRejected) {
  const std::vector<uint8_t> header_one_answer = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  auto with = [&](std::vector<uint8_t> body) {
    auto p = header_one_answer;
    p.insert(p.end(), body.begin(), body.end());
    return p;
  };
  std::vector<uint8_t> long_name;
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(60);
    long_name.insert(long_name.end(), 60, 'x');
  }
  long_name.push_back(0);
  long_name.insert(long_name.end(), {0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4});
  struct Case {
    const char* what;
    std::vector<uint8_t> packet;
  } cases[] = {
      {"truncated header", {0, 0, 0x84, 0, 0, 0}},
      {"count larger than the message", {0, 0, 0x84, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0}},
      {"pointer to itself", with({0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4})},
      {"pointer forwards", with({0xC0, 14, 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4})},
      {"pointer past the end", with({0xC0, 0xFF, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4})},
      {"extended label type", with({0x40, 'a', 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4})},
      {"label past the end", with({10, 'a', 'b'})},
      {"name longer than 255", with(long_name)},
      {"rdata past the end", with({0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 9, 1, 2, 3, 4})},
      {"A with 5 bytes", with({0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 5, 1, 2, 3, 4, 5})},
      {"AAAA with 4 bytes", with({0, 0, 28, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4})},
      {"TXT string overruns", with({0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 3, 5, 'a', 'b'})},
      {"PTR shorter than its name", with({0, 0, 12, 0, 1, 0, 0, 0, 1, 0, 2, 1, 'a', 0})},
      {"PTR with bytes after its name", with({0, 0, 12, 0, 1, 0, 0, 0, 1, 0, 3, 0, 9, 9})},
      {"SRV without target", with({0, 0, 33, 0, 1, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0x1F, 0x49})},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parse_dns_message(c.packet)) << c.what;
  }
  // A loop of two pointers can never be followed: the second one would have
  // to point below the first.
  auto loop = with({0xC0, 14, 0xC0, 12});
  EXPECT_FALSE(parse_dns_message(loop));
}

TEST(DnsMessage, WriterRefusesWhatCannotBeEncoded) {
  DnsMessage m;
  m.questions.push_back({std::string(64, 'a') + ".local.", rrtype::PTR});
  EXPECT_FALSE(write_dns_message(m));
  m.questions = {{"a..local.", rrtype::PTR}};
  EXPECT_FALSE(write_dns_message(m));
}

TEST(DnsMessage, TxtProperties) {
  auto props = txt_properties(TxtData{{"id=abc", "flag", "empty=", "=nokey", "kv=a=b", "id=second"}});
  std::vector<TxtProperty> want = {{"id", "abc"}, {"flag", std::nullopt}, {"empty", ""},
                                   {"kv", "a=b"}, {"id", "second"}};
  EXPECT_EQ(props, want);
}

}  // namespace
}  // namespace core::mdns
