// The CastMessage codec: golden frames and the decoder's acceptance rules.
#include "castwire/cast_message.h"

#include <gtest/gtest.h>

namespace castwire {
namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> out;
  for (int b : list) out.push_back(static_cast<uint8_t>(b));
  return out;
}

void append_text(std::vector<uint8_t>& out, int tag, std::string_view s) {
  out.push_back(static_cast<uint8_t>(tag));
  out.push_back(static_cast<uint8_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// The five required fields, as a sender writes them.
std::vector<uint8_t> required_fields() {
  std::vector<uint8_t> b = {0x08, 0x00};
  append_text(b, 0x12, "sender-0");
  append_text(b, 0x1A, "receiver-0");
  append_text(b, 0x22, "urn:x-cast:com.google.cast.tp.heartbeat");
  b.push_back(0x28);
  b.push_back(0x00);
  return b;
}

CastMessage pong() {
  CastMessage m;
  m.protocol_version = 0;
  m.source_id = "sender-0";
  m.destination_id = "receiver-0";
  m.namespace_ = "urn:x-cast:com.google.cast.tp.heartbeat";
  m.payload_type = 0;
  m.payload_utf8 = R"({"type":"PONG"})";
  return m;
}

TEST(CastMessageCodec, PongFrameIsByteExact) {
  CastMessage m = pong();
  auto body = m.encode();
  ASSERT_TRUE(body);
  std::vector<uint8_t> expected = required_fields();
  append_text(expected, 0x32, R"({"type":"PONG"})");
  EXPECT_EQ(*body, expected);
  EXPECT_EQ(body->size(), 84u);
  EXPECT_EQ(m.cached_size, 84u);
  auto prefix = encode_length_prefix(static_cast<uint32_t>(body->size()));
  EXPECT_EQ(std::vector<uint8_t>(prefix.begin(), prefix.end()), bytes({0x00, 0x00, 0x00, 0x54}));
  EXPECT_EQ(encode_length_prefix(0x01020304), (std::array<uint8_t, 4>{1, 2, 3, 4}));

  auto back = CastMessage::decode(*body);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

TEST(CastMessageCodec, EncodeRules) {
  CastMessage missing = pong();
  missing.namespace_.reset();
  auto r = missing.encode();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CodecError::Kind::MissingRequiredFields);
  EXPECT_NE(r.error().text.find("CastMessage"), std::string::npos);

  // Both payloads absent: only the required fields are checked.
  CastMessage bare = pong();
  bare.payload_utf8.reset();
  ASSERT_TRUE(bare.encode());
  EXPECT_EQ(*bare.encode(), required_fields());

  // A negative enumeration takes ten bytes; fields go out in number order.
  CastMessage neg = pong();
  neg.payload_type = -1;
  neg.payload_utf8.reset();
  neg.payload_binary = "\x01";
  neg.remaining_length = 300;
  neg.continued = true;
  auto body = neg.encode();
  ASSERT_TRUE(body);
  std::vector<uint8_t> tail(body->end() - 19, body->end());
  EXPECT_EQ(tail, bytes({0x28, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x3A, 0x01, 0x01, 0x40,
                         0x01, 0x48, 0xAC, 0x02}));
  auto back = CastMessage::decode(*body);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, neg);
}

struct DecodeCase {
  const char* name;
  std::vector<uint8_t> body;
  bool ok;
  CodecError::Kind kind = CodecError::Kind::Malformed;
};

std::vector<uint8_t> with(std::vector<uint8_t> base, std::initializer_list<int> more) {
  for (int b : more) base.push_back(static_cast<uint8_t>(b));
  return base;
}

TEST(CastMessageCodec, DecodeRules) {
  const auto req = required_fields();
  const DecodeCase cases[] = {
      {"empty body", {}, false, CodecError::Kind::MissingRequiredFields},
      {"required fields only", req, true},
      {"cut between two fields", std::vector<uint8_t>(req.begin(), req.begin() + 2), false,
       CodecError::Kind::MissingRequiredFields},
      {"cut inside a text", std::vector<uint8_t>(req.begin(), req.begin() + 6), false},
      {"payload type 7 is kept", with(std::vector<uint8_t>(req.begin(), req.end() - 1), {0x07}), true},
      {"tag beyond 32 bits", with(req, {0x80, 0x80, 0x80, 0x80, 0x10}), false},
      {"field number 0", with(req, {0x00}), false},
      {"wire type 6", with(req, {0x0E}), false},
      {"wire type 7", with(req, {0x0F}), false},
      {"varint of 11 bytes", with(req, {0x48, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), false},
      {"remaining_length beyond 32 bits", with(req, {0x48, 0x80, 0x80, 0x80, 0x80, 0x10}), false},
      {"version beyond 32 bits", with(req, {0x08, 0x80, 0x80, 0x80, 0x80, 0x10}), false},
      {"negative version in 10 bytes",
       with(req, {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), true},
      {"invalid UTF-8 in the payload", with(req, {0x32, 0x02, 0xC3, 0x28}), false},
      {"invalid UTF-8 is fine in bytes", with(req, {0x3A, 0x02, 0xC3, 0x28}), true},
      {"length past the end", with(req, {0x32, 0x05, 'a'}), false},
      {"end-group without start", with(req, {0x5C}), false},
      {"group skipped", with(req, {0x5B, 0x08, 0x01, 0x5C}), true},
      {"unterminated group", with(req, {0x5B, 0x08, 0x01}), false},
      {"unknown fixed32 and fixed64", with(req, {0x55, 1, 2, 3, 4, 0x59, 1, 2, 3, 4, 5, 6, 7, 8}), true},
      {"truncated fixed64", with(req, {0x59, 1, 2, 3}), false},
      {"continued any non-zero is true", with(req, {0x40, 0x05}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = CastMessage::decode(c.body);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().kind, c.kind) << r.error().text;
    }
  }
}

TEST(CastMessageCodec, DecodeDetails) {
  // Payload type 7 stays 7 and prints as its number.
  auto body = required_fields();
  body.back() = 7;
  auto m = CastMessage::decode(body);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload_type, 7);
  EXPECT_NE(m->debug_text().find("payload_type: Some(7)"), std::string::npos) << m->debug_text();

  // Field 2 with wire type 0 is an unknown field; the record then lacks field 2.
  std::vector<uint8_t> wrong = {0x08, 0x00, 0x10, 0x05};
  append_text(wrong, 0x1A, "r");
  append_text(wrong, 0x22, "n");
  wrong.insert(wrong.end(), {0x28, 0x00});
  auto w = CastMessage::decode(wrong);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, CodecError::Kind::MissingRequiredFields);
  append_text(wrong, 0x12, "s");
  w = CastMessage::decode(wrong);
  ASSERT_TRUE(w);
  ASSERT_EQ(w->unknown_fields.size(), 1u);
  EXPECT_EQ(w->unknown_fields[0].number, 2u);
  EXPECT_EQ(w->unknown_fields[0].value, 5u);

  // A later namespace replaces the earlier one.
  auto twice = required_fields();
  append_text(twice, 0x22, "second");
  auto t = CastMessage::decode(twice);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->namespace_, "second");

  // Groups nested 100 deep are skipped; 101 deep fail.
  auto nested = [&](int depth) {
    auto b = required_fields();
    for (int i = 0; i < depth; ++i) b.push_back(0x5B);
    for (int i = 0; i < depth; ++i) b.push_back(0x5C);
    return CastMessage::decode(b);
  };
  EXPECT_TRUE(nested(100));
  EXPECT_FALSE(nested(101));
}

TEST(CastMessageCodec, DebugText) {
  CastMessage m = pong();
  EXPECT_EQ(m.debug_text(),
            "CastMessage { protocol_version: Some(CASTV2_1_0), source_id: Some(\"sender-0\"), destination_id: "
            "Some(\"receiver-0\"), namespace: Some(\"urn:x-cast:com.google.cast.tp.heartbeat\"), payload_type: "
            "Some(STRING), payload_utf8: Some(\"{\\\"type\\\":\\\"PONG\\\"}\"), payload_binary: None, continued: "
            "None, remaining_length: None, unknown_fields: [] }");
}

}  // namespace
}  // namespace castwire
