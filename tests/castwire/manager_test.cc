// MessageManager over a socket pair: frames on the wire, the read rules,
// parking, request ids, time limits and the broken-stream rule.
#include "castwire/message_manager.h"

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "castwire/cast_message.h"
#include "castwire/lib.h"
#include "tests/base/log_capture.h"

namespace castwire {
namespace {

using namespace std::chrono_literals;

class ManagerTest : public ::testing::Test {
 protected:
  // Also used to start afresh inside a table of cases.
  void SetUp() override {
    TearDown();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    manager_ = std::make_shared<MessageManager>(make_plain_stream(fds[0]));
    peer_ = fds[1];
  }
  void TearDown() override {
    if (peer_ >= 0) ::close(peer_);
    peer_ = -1;
  }

  void peer_write(const std::vector<uint8_t>& b) { ASSERT_EQ(::write(peer_, b.data(), b.size()), ssize_t(b.size())); }

  void peer_frame(const std::string& ns, const std::string& payload, int payload_type = 0, bool binary = false) {
    CastMessage m;
    m.protocol_version = 0;
    m.source_id = "receiver-0";
    m.destination_id = "sender-0";
    m.namespace_ = ns;
    m.payload_type = payload_type;
    if (binary) {
      if (!payload.empty()) m.payload_binary = payload;
    } else if (!payload.empty()) {
      m.payload_utf8 = payload;
    }
    auto body = *m.encode();
    auto p = encode_length_prefix(static_cast<uint32_t>(body.size()));
    std::vector<uint8_t> frame(p.begin(), p.end());
    frame.insert(frame.end(), body.begin(), body.end());
    peer_write(frame);
  }

  std::vector<uint8_t> peer_read_all() {
    ::shutdown(peer_, SHUT_WR);
    std::vector<uint8_t> out;
    uint8_t buf[4096];
    manager_.reset();  // closes our end
    ssize_t n;
    while ((n = ::read(peer_, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
    return out;
  }

  std::shared_ptr<MessageManager> manager_;
  int peer_ = -1;
};

TEST_F(ManagerTest, SendWritesPrefixThenBody) {
  RawMessage m{RawPayload::text(R"({"type":"PONG"})"), "urn:x-cast:com.google.cast.tp.heartbeat", "sender-0",
               "receiver-0"};
  base::testing::LogCapture logs("castwire=debug");
  ASSERT_TRUE(manager_->send(m));
  EXPECT_TRUE(logs.contains(
      {R"(DEBUG castwire::message_manager: Message sent: CastMessage { protocol_version: Some(CASTV2_1_0), )"
       R"(source_id: Some("sender-0"), destination_id: Some("receiver-0"), )"
       R"(namespace: Some("urn:x-cast:com.google.cast.tp.heartbeat"), payload_type: Some(STRING), )"
       R"(payload_utf8: Some("{\"type\":\"PONG\"}"), payload_binary: None, continued: None, )"
       R"(remaining_length: None, unknown_fields: [] })"}))
      << (logs.taken().empty() ? "" : logs.taken().front());
  auto wire = peer_read_all();
  ASSERT_EQ(wire.size(), 88u);
  EXPECT_EQ(std::vector<uint8_t>(wire.begin(), wire.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 0x54}));
  auto decoded = CastMessage::decode(std::span<const uint8_t>(wire).subspan(4));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->payload_utf8, R"({"type":"PONG"})");
  EXPECT_FALSE(decoded->payload_binary);
}

TEST_F(ManagerTest, ReadRules) {
  // An empty body fails the required fields; the next frame reads normally.
  peer_write({0, 0, 0, 0});
  peer_frame("ns.a", "", 5);            // payload type 5 without text: empty text
  peer_frame("ns.b", "", 1, true);      // BINARY without bytes: empty bytes
  peer_frame("ns.c", "hello", 7);
  auto empty = manager_->read();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, ChannelError::Kind::Protobuf);
  auto a = manager_->read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->payload, RawPayload::text(""));
  auto b = manager_->read();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->payload, RawPayload::binary({}));
  base::testing::LogCapture logs("castwire=debug");
  auto c = manager_->read();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->payload, RawPayload::text("hello"));
  // A payload type outside the table prints as its number.
  EXPECT_TRUE(logs.contains(
      {R"(DEBUG castwire::message_manager: Message received: CastMessage { protocol_version: Some(CASTV2_1_0), )"
       R"(source_id: Some("receiver-0"), destination_id: Some("sender-0"), namespace: Some("ns.c"), )"
       R"(payload_type: Some(7), payload_utf8: Some("hello"), payload_binary: None, continued: None, )"
       R"(remaining_length: None, unknown_fields: [] })"}))
      << (logs.taken().empty() ? "" : logs.taken().front());
  EXPECT_EQ(c->source, "receiver-0");
  EXPECT_EQ(c->destination, "sender-0");
}

TEST_F(ManagerTest, StreamEndsAndOversizeFrames) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string error;
  };
  const Case cases[] = {
      {"two bytes of a prefix", {0, 0}, "failed to fill whole buffer"},
      {"inside a body", {0, 0, 0, 10, 0x08, 0x00}, "failed to fill whole buffer"},
      {"frame above 1 MiB", {0x00, 0x10, 0x00, 0x01}, "frame length 1048577 exceeds the limit of 1048576 bytes"},
      {"largest length", {0xFF, 0xFF, 0xFF, 0xFF}, "frame length 4294967295 exceeds the limit of 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    peer_write(c.bytes);
    ::shutdown(peer_, SHUT_WR);
    auto r = manager_->read();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ChannelError::Kind::Io);
    EXPECT_EQ(r.error().text, c.error);
    TearDown();
  }
}

TEST_F(ManagerTest, AFailedReadInsideAFrameRefusesLaterUse) {
  peer_write({0x00, 0x20, 0x00, 0x00});  // 2 MiB announced
  ASSERT_FALSE(manager_->read());
  RawMessage m{RawPayload::text("{}"), "ns", "sender-0", "receiver-0"};
  auto sent = manager_->send(m);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, ChannelError::Kind::Io);
  EXPECT_FALSE(manager_->read());
}

TEST_F(ManagerTest, DeadlinesAndProbes) {
  manager_->set_deadline(Clock::now() + 100ms);
  auto r = manager_->read();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "timed out reading from the receiver");
  // Nothing arrived, so the stream is still in step.
  manager_->set_deadline(std::nullopt);
  auto probe = manager_->try_read();
  ASSERT_TRUE(probe);
  EXPECT_FALSE(*probe);
  peer_frame("ns", "{}");
  probe = manager_->try_read();
  ASSERT_TRUE(probe);
  ASSERT_TRUE(*probe);
  EXPECT_EQ((*probe)->namespace_, "ns");
  // A frame that starts and stalls must finish within the frame time limit.
  manager_->set_frame_time_limit(100ms);
  peer_write({0, 0, 0, 20, 0x08});
  auto stalled = manager_->try_read();
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().text, "timed out reading from the receiver");
}

TEST_F(ManagerTest, ParkedMessagesComeFirstInOrder) {
  manager_->park({RawPayload::text("1"), "ns", "a", "b"});
  manager_->park({RawPayload::text("2"), "ns", "a", "b"});
  peer_frame("ns", "3");
  for (const char* want : {"1", "2", "3"}) {
    auto m = manager_->receive();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload, RawPayload::text(want));
  }
}

// A receiver sending megabyte frames does not fill the debug log: every text
// it chose is cut in the line, with its whole length told.
TEST_F(ManagerTest, ReceivedMessagesAreCutInTheDebugLine) {
  struct Case {
    const char* name;
    std::string ns;
    std::string payload;
    bool binary;
    std::string shown;  // a part of the line
  };
  const Case cases[] = {
      {"large text payload", "ns", std::string(1000000, 'p'), false,
       "payload_utf8: Some(\"" + std::string(4096, 'p') + "\xe2\x80\xa6 (1000000 bytes)\")"},
      {"large namespace", std::string(500000, 'n'), "{}", false,
       "namespace: Some(\"" + std::string(4096, 'n') + "\xe2\x80\xa6 (500000 bytes)\")"},
      {"large binary payload", "ns", std::string(1000000, '\x07'), true, "7, 7])"},
      {"secret cut off", "ns", R"({"aesKey":")" + std::string(1000000, 'k') + "\"}", false,
       R"(payload_utf8: Some("{\"aesKey\":\"<redacted>\"}"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::thread writer([&] { peer_frame(c.ns, c.payload, c.binary ? 1 : 0, c.binary); });
    base::testing::LogCapture logs("castwire=debug");
    auto m = manager_->read();
    writer.join();
    ASSERT_TRUE(m) << m.error().to_string();
    auto lines = logs.taken();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_LT(lines[0].size(), 16u * 1024);
    EXPECT_NE(lines[0].find(c.shown), std::string::npos) << lines[0].substr(0, 300);
    EXPECT_EQ(lines[0].find("kkkk"), std::string::npos);
  }
}

TEST_F(ManagerTest, RequestIdsSkipZero) {
  EXPECT_EQ(manager_->generate_request_id(), 1u);
  EXPECT_EQ(manager_->generate_request_id(), 2u);
  manager_->restart_request_ids_at(0xFFFFFFFEu);
  EXPECT_EQ(manager_->generate_request_id(), 0xFFFFFFFEu);
  EXPECT_EQ(manager_->generate_request_id(), 0xFFFFFFFFu);
  EXPECT_EQ(manager_->generate_request_id(), 1u);
  // Two links count separately.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto other = CastDeviceLink::from_stream(make_plain_stream(fds[0]));
  ::close(fds[1]);
  EXPECT_EQ(other.message_manager->generate_request_id(), 1u);
}

TEST(RedactSecrets, HidesKeyMaterial) {
  EXPECT_EQ(redact_secrets(R"({"type":"OFFER","offer":{"supportedStreams":[{"aesKey":"0011","aesIvMask" : "2233","ssrc":1}]}})"),
            R"({"type":"OFFER","offer":{"supportedStreams":[{"aesKey":"<redacted>","aesIvMask" : "<redacted>","ssrc":1}]}})");
  EXPECT_EQ(redact_secrets(R"({"name":"aesKey"})"), R"({"name":"aesKey"})");
  EXPECT_EQ(redact_secrets(R"({"aesKey":null})"), R"({"aesKey":"<redacted>"})");
}

}  // namespace
}  // namespace castwire
