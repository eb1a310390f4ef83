// The request/reply waits of the receiver and media channels over a socket
// pair: matching by request id, parking of everything else, failure texts.
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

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
    auto f = frame(ns, payload, source);
    ASSERT_EQ(::write(peer_, f.data(), f.size()), ssize_t(f.size()));
  }

  static std::vector<uint8_t> frame(std::string_view ns, const std::string& payload,
                                    const std::string& source = "receiver-0") {
    CastMessage m;
    m.protocol_version = 0;
    m.source_id = source;
    m.destination_id = "sender-0";
    m.namespace_ = std::string(ns);
    m.payload_type = 0;
    m.payload_utf8 = payload;
    auto body = *m.encode();
    auto p = encode_length_prefix(static_cast<uint32_t>(body.size()));
    std::vector<uint8_t> out(p.begin(), p.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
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

// A receiver that floods a wait with messages it does not want: the wait
// parks within its budget and fails once the budget is spent, so what a
// launch or stop holds stays a few MiB whatever the receiver sends.
TEST_F(ChannelsTest, WaitsGiveUpPastTheParkingBudget) {
  struct Case {
    const char* name;
    bool stop;
    size_t frames;        // unrelated frames before the reply
    size_t payload_size;  // bytes of each
    std::string error;    // empty: the wait succeeds
  };
  const std::string count_error =
      "an internal error occurred, too many unrelated messages while waiting for the receiver's reply";
  const std::string bytes_error =
      "an internal error occurred, unrelated messages while waiting for the receiver's reply would hold more than "
      "4194304 bytes";
  const Case cases[] = {
      {"launch, 1024 small frames", false, 1024, 20, ""},
      {"launch, 1025 small frames", false, 1025, 20, count_error},
      {"launch, 3 frames of 1000 KB", false, 3, 1000 * 1000, ""},
      {"launch, 8 frames of 1000 KB", false, 8, 1000 * 1000, bytes_error},
      {"stop, 8 frames of 1000 KB", true, 8, 1000 * 1000, bytes_error},
      {"launch, 300 frames of 20 KB", false, 300, 20 * 1000, bytes_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // The peer writes from its own thread: the flood is larger than the socket buffer.
    std::vector<uint8_t> flood;
    for (size_t i = 0; i < c.frames; ++i) {
      auto f = frame("urn:x-cast:com.google.cast.webrtc", std::string(c.payload_size, 'x'), "web-5");
      flood.insert(flood.end(), f.begin(), f.end());
    }
    auto last = frame(kReceiverNamespace, c.stop ? status(1, "") : status(1, app("0F5096E8", "web-5")));
    flood.insert(flood.end(), last.begin(), last.end());
    std::thread peer([fd = peer_, flood = std::move(flood)] {
      size_t done = 0;
      while (done < flood.size()) {
        ssize_t n = ::send(fd, flood.data() + done, flood.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
      }
    });
    Result<void> r;
    if (c.stop) {
      r = link_.receiver.stop_app("s");
    } else if (auto a = link_.receiver.launch_app(CastApp::custom("0F5096E8")); !a) {
      r = fail(a.error());
    }
    EXPECT_LE(link_.message_manager->parked_bytes(), kMaxParkedBytes);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().to_string();
      // Everything parked comes out afterwards, in order.
      for (size_t i = 0; i < c.frames; ++i) ASSERT_TRUE(link_.receive());
      EXPECT_EQ(link_.message_manager->parked_bytes(), 0u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
    // Closing our end ends the peer's writes.
    link_ = CastDeviceLink();
    peer.join();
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
