// The request/reply waits of the receiver and media channels over a socket
// pair: matching by request id, parking of everything else, failure texts.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "castwire/castwire.h"

namespace castwire {
namespace {

class ChannelsTest : public ::testing::Test {
 protected:
  // Also used to start afresh inside a table of cases.
  void SetUp() override {
    TearDown();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    link_ = CastDeviceLink::from_stream(make_plain_stream(fds[0]));
    peer_ = fds[1];
  }
  void TearDown() override {
    if (peer_ >= 0) ::close(peer_);
    peer_ = -1;
  }

  // Queues a frame from the receiver before the call that reads it.
  void reply(std::string_view ns, const std::string& payload, const std::string& source = "receiver-0") {
    CastMessage m;
    m.protocol_version = 0;
    m.source_id = source;
    m.destination_id = "sender-0";
    m.namespace_ = std::string(ns);
    m.payload_type = 0;
    m.payload_utf8 = payload;
    auto body = *m.encode();
    auto p = encode_length_prefix(static_cast<uint32_t>(body.size()));
    ASSERT_EQ(::write(peer_, p.data(), 4), 4);
    ASSERT_EQ(::write(peer_, body.data(), body.size()), ssize_t(body.size()));
  }

  // The payloads the sender wrote so far.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    while (true) {
      uint8_t prefix[4];
      if (::recv(peer_, prefix, 4, MSG_DONTWAIT) != 4) return out;
      uint32_t len = (uint32_t{prefix[0]} << 24) | (uint32_t{prefix[1]} << 16) | (uint32_t{prefix[2]} << 8) | prefix[3];
      std::vector<uint8_t> body(len);
      EXPECT_EQ(::recv(peer_, body.data(), len, MSG_WAITALL), ssize_t(len));
      out.push_back(CastMessage::decode(body)->payload_utf8.value_or(""));
    }
  }

  static std::string status(uint32_t id, const std::string& apps) {
    return R"({"requestId":)" + std::to_string(id) + R"(,"type":"RECEIVER_STATUS","status":{"applications":[)" +
           apps + R"(],"volume":{}}})";
  }
  static std::string app(const std::string& id, const std::string& transport) {
    return R"({"appId":")" + id + R"(","sessionId":"s-)" + id + R"(","transportId":")" + transport +
           R"(","displayName":"d","statusText":""})";
  }

  CastDeviceLink link_;
  int peer_ = -1;
};

TEST_F(ChannelsTest, LaunchParksWhatIsNotItsReply) {
  reply(kReceiverNamespace, status(0, app("X", "tx")));
  reply(kHeartbeatNamespace, R"({"type":"PING"})");
  reply(kReceiverNamespace, R"({"requestId":1,"type":"INVALID_REQUEST"})");
  reply(kReceiverNamespace, status(1, app("E8C28D3C", "other") + "," + app("0F5096E8", "web-5")));
  auto a = link_.receiver.launch_app(CastApp::custom("0F5096E8"));
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->transport_id, "web-5");
  EXPECT_EQ(a->session_id, "s-0F5096E8");
  EXPECT_EQ(sent(), std::vector<std::string>{R"({"requestId":1,"type":"LAUNCH","appId":"0F5096E8"})"});

  // The parked messages come out first, in arrival order.
  auto first = link_.receive();
  ASSERT_TRUE(first);
  auto& st = std::get<ReceiverReply::Status>(std::get<ChannelMessage::Receiver>(first->value).reply.value);
  EXPECT_EQ(st.request_id, 0u);
  auto second = link_.receive();
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::holds_alternative<ChannelMessage::Heartbeat>(second->value));
  auto third = link_.receive();
  ASSERT_TRUE(third);
  EXPECT_TRUE(std::holds_alternative<ReceiverReply::InvalidRequest>(
      std::get<ChannelMessage::Receiver>(third->value).reply.value));

  // The stop takes the next id; a LAUNCH_ERROR with its id is parked.
  reply(kReceiverNamespace, R"({"requestId":2,"type":"LAUNCH_ERROR"})");
  reply(kReceiverNamespace, status(2, ""));
  ASSERT_TRUE(link_.receiver.stop_app("s-0F5096E8"));
  EXPECT_EQ(sent(), std::vector<std::string>{R"({"requestId":2,"type":"STOP","sessionId":"s-0F5096E8"})"});
  EXPECT_TRUE(link_.message_manager->has_parked());
}

TEST_F(ChannelsTest, LaunchAndStopFailures) {
  struct Case {
    const char* name;
    std::string reply;
    bool stop;
    ChannelError::Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"launch error without reason", R"({"requestId":1,"type":"LAUNCH_ERROR"})", false, ChannelError::Kind::Internal,
       "an internal error occurred, Could not run application (Unknown)."},
      {"launch error with null reason", R"({"requestId":1,"type":"LAUNCH_ERROR","reason":null})", false,
       ChannelError::Kind::Internal, "an internal error occurred, Could not run application (Unknown)."},
      {"status without applications", status(1, ""), false, ChannelError::Kind::Internal,
       "an internal error occurred, Could not run application (Unknown)."},
      {"application without transport id",
       status(1, R"({"appId":"0F5096E8","sessionId":"s","displayName":"d","statusText":""})"), false,
       ChannelError::Kind::Internal, "an internal error occurred, Could not run application (Unknown)."},
      {"reply without request id", R"({"type":"LAUNCH_ERROR"})", false, ChannelError::Kind::Json, ""},
      {"stop rejected", R"({"requestId":1,"type":"INVALID_REQUEST"})", true, ChannelError::Kind::Internal,
       "an internal error occurred, Invalid request (Unknown)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    reply(kReceiverNamespace, c.reply);
    Result<void> r;
    if (c.stop) {
      r = link_.receiver.stop_app("s");
    } else {
      auto a = link_.receiver.launch_app(CastApp::custom("0F5096E8"));
      if (!a) r = fail(a.error());
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().to_string(), c.text);
    }
    TearDown();
  }
}

TEST_F(ChannelsTest, LoadWaitsForItsAnswer) {
  MediaInfo media{"http://x/a.mp4", StreamType::Buffered, "video/mp4", std::nullopt, std::nullopt};
  const std::string entry_with_media =
      R"({"mediaSessionId":1,"playbackRate":1,"playerState":"BUFFERING","supportedMediaCommands":1,"media":{"contentId":"http://x/a.mp4","contentType":"video/mp4"}})";
  reply(kMediaNamespace, R"({"type":"LOAD_FAILED","requestId":9})");
  reply(kMediaNamespace, R"({"type":"ERROR","detailedErrorCode":104})");
  reply(kMediaNamespace, R"({"type":"MEDIA_STATUS","requestId":9,"status":[]})");
  reply(kMediaNamespace, R"({"type":"MEDIA_STATUS","status":[)" + entry_with_media + "]}");
  auto st = link_.media.load("web-5", "sess", media);
  ASSERT_TRUE(st) << st.error().to_string();
  EXPECT_EQ(st->request_id, 0u);
  EXPECT_EQ(st->entries.size(), 1u);
  EXPECT_EQ(sent(), std::vector<std::string>{
                        R"({"requestId":1,"sessionId":"sess","type":"LOAD","media":{"contentId":"http://x/a.mp4","streamType":"BUFFERED","contentType":"video/mp4"},"currentTime":0.0,"customData":{},"autoplay":true})"});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(link_.receive());
  EXPECT_FALSE(link_.message_manager->has_parked());

  struct Case {
    std::string reply;
    std::string text;
  };
  const Case cases[] = {
      {R"({"type":"LOAD_FAILED","requestId":2})", "an internal error occurred, Failed to load media."},
      {R"({"type":"LOAD_CANCELLED","requestId":3})", "an internal error occurred, Load cancelled by another request."},
      {R"({"type":"INVALID_PLAYER_STATE","requestId":4})",
       "an internal error occurred, Load failed because of invalid player state."},
      {R"({"type":"INVALID_REQUEST","requestId":5})",
       "an internal error occurred, Load failed because of invalid media request (reason: UNKNOWN)."},
      {R"({"type":"ERROR","detailedErrorCode":105})", "media error code 105 is not supported"},
      {R"({"type":"ERROR","detailedErrorCode":-1})", "media error code -1 is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    reply(kMediaNamespace, c.reply);
    auto r = link_.media.load("web-5", "sess", media);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

}  // namespace
}  // namespace castwire
