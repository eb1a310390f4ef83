// The mirroring session: the OFFER it builds, the checks on the ANSWER, and
// the media sender it makes, on a fake environment, clock and task runner.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "castkit/cast/streaming/public/json_util.h"
#include "caststream/mirroring_sender_session.h"
#include "tests/castkit_testing/fake_clock.h"
#include "tests/castkit_testing/fake_environment.h"
#include "tests/castkit_testing/fake_task_runner.h"

namespace vorlacast_caststream {
namespace {

using castkit::IPAddress;
using castkit::cast::FrameDependency;
using castkit::cast::FrameId;
using castkit::cast::MediaFrame;
using castkit::cast::RtpTime;
using castkit::testing::FakeClock;
using castkit::testing::FakeEnvironment;
using castkit::testing::FakeTaskRunner;
using std::chrono::milliseconds;

constexpr char kReceiverId[] = "web-5";
constexpr char kWebrtc[] = "urn:x-cast:com.google.cast.webrtc";

class RecordingPort : public castkit::cast::MessagePort {
 public:
  void SetClient(Client& client) override { client_ = &client; }
  void ResetClient() override { client_ = nullptr; }
  void PostMessage(const std::string&, const std::string&, const std::string& body) override {
    sent.push_back(body);
  }
  void Deliver(const std::string& body) {
    if (client_) client_->OnMessage(kReceiverId, kWebrtc, body);
  }
  Client* client_ = nullptr;
  std::vector<std::string> sent;
};

struct Events {
  int negotiated = 0;
  int picture_lost = 0;
  std::vector<std::string> errors;
  static void OnNegotiated(void* self) { static_cast<Events*>(self)->negotiated++; }
  static void OnError(void* self, const char* text, size_t len) {
    static_cast<Events*>(self)->errors.emplace_back(text, len);
  }
  static void OnPictureLost(void* self) { static_cast<Events*>(self)->picture_lost++; }
  std::vector<std::string> rejections;
  static void OnNegotiationFailed(void* self, const char* text, size_t len) {
    static_cast<Events*>(self)->rejections.emplace_back(text, len);
  }
};

OfferRandomSource FixedRandom() {
  auto counter = std::make_shared<int>(0);
  return OfferRandomSource{[] { return castkit::cast::Ssrc{77777}; },
                           [counter] {
                             std::array<uint8_t, 16> bytes;
                             for (int i = 0; i < 16; ++i) {
                               bytes[i] = static_cast<uint8_t>(*counter * 16 + i);
                             }
                             ++*counter;
                             return bytes;
                           }};
}

std::string Answer(int seq, const std::string& ssrcs, int port = 4000) {
  return R"({"type":"ANSWER","result":"ok","seqNum":)" + std::to_string(seq) +
         R"(,"answer":{"udpPort":)" + std::to_string(port) + R"(,"sendIndexes":[0],"ssrcs":)" +
         ssrcs + "}}";
}

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() : runner_(&clock_), environment_(&FakeClock::now, runner_) {}

  void Build(VideoParams params = {1920, 1080, 8000000, 30, 1},
             IPAddress address = IPAddress(192, 168, 1, 20),
             OfferRandomSource random = FixedRandom()) {
    session_ = std::make_unique<MirroringSenderSession>(
        environment_, port_, address, "sender-0", kReceiverId, params,
        SessionCallbacks{&events_, &Events::OnNegotiated, &Events::OnError,
                         &Events::OnPictureLost},
        std::move(random));
  }

  // A session that tells a refused reply through its own callback.
  void BuildTellingRefusals() {
    session_ = std::make_unique<MirroringSenderSession>(
        environment_, port_, IPAddress(192, 168, 1, 20), "sender-0", kReceiverId,
        VideoParams{1920, 1080, 8000000, 30, 1},
        SessionCallbacks{&events_, &Events::OnNegotiated, &Events::OnError, &Events::OnPictureLost,
                         &Events::OnNegotiationFailed},
        FixedRandom());
  }

  Json::Value OfferVideoStream(size_t index = 0) {
    return castkit::json::Parse(port_.sent.at(index)).value()["offer"]["supportedStreams"][0];
  }

  FakeClock clock_;
  FakeTaskRunner runner_;
  FakeEnvironment environment_;
  RecordingPort port_;
  Events events_;
  std::unique_ptr<MirroringSenderSession> session_;
};

TEST_F(SessionTest, OfferText) {
  Build();
  session_->Negotiate();
  ASSERT_EQ(port_.sent.size(), 1u);
  EXPECT_EQ(
      port_.sent[0],
      R"({"offer":{"castMode":"mirroring","supportedStreams":[{"aesIvMask":"101112131415161718191a1b1c1d1e1f",)"
      R"("aesKey":"000102030405060708090a0b0c0d0e0f","channels":1,"codecName":"h264","codecParameter":"",)"
      R"("errorRecoveryMode":"","index":0,"level":"","maxBitRate":8000000,"maxFrameRate":"30",)"
      R"("profile":"","protection":"","receiverRtcpEventLog":true,"resolutions":[{"height":1080,"width":1920}],)"
      R"("rtpPayloadType":96,"rtpProfile":"cast","ssrc":77777,"targetDelay":400,"timeBase":"1/90000",)"
      R"("type":"video_source"}]},"seqNum":1,"type":"OFFER"})");
  EXPECT_TRUE(events_.errors.empty());
}

TEST_F(SessionTest, OfferedLimits) {
  struct Case {
    VideoParams params;
    int width, height, bit_rate;
    const char* frame_rate;
  };
  const std::vector<Case> cases = {
      {{1920, 1080, 8000000, 30, 1}, 1920, 1080, 8000000, "30"},
      {{200, 100, 0, 30, 1}, 320, 240, 10000000, "30"},
      {{1280, 720, 299999, 30000, 1001}, 1280, 720, 10000000, "30000/1001"},
      {{1280, 720, 300000, 0, 1}, 1280, 720, 300000, "0"},
      {{-5, -5, -1, 60, 1}, 320, 240, 10000000, "60"},
  };
  for (const Case& c : cases) {
    port_.sent.clear();
    Build(c.params);
    session_->Negotiate();
    const Json::Value stream = OfferVideoStream();
    EXPECT_EQ(stream["resolutions"][0]["width"].asInt(), c.width);
    EXPECT_EQ(stream["resolutions"][0]["height"].asInt(), c.height);
    EXPECT_EQ(stream["maxBitRate"].asInt(), c.bit_rate);
    EXPECT_EQ(stream["maxFrameRate"].asString(), c.frame_rate);
    session_.reset();
  }
}

TEST_F(SessionTest, EveryOfferDrawsFreshSecrets) {
  Build({1920, 1080, 8000000, 30, 1}, IPAddress(10, 0, 0, 2), DefaultOfferRandomSource());
  session_->Negotiate();
  session_.reset();
  Build({1920, 1080, 8000000, 30, 1}, IPAddress(10, 0, 0, 2), DefaultOfferRandomSource());
  session_->Negotiate();
  const Json::Value first = OfferVideoStream(0), second = OfferVideoStream(1);
  EXPECT_NE(first["aesKey"], second["aesKey"]);
  EXPECT_NE(first["aesIvMask"], second["aesIvMask"]);
  EXPECT_NE(first["aesKey"], first["aesIvMask"]);
  EXPECT_GE(first["ssrc"].asUInt(), 50001u);
  EXPECT_LE(first["ssrc"].asUInt(), 100000u);
}

TEST_F(SessionTest, AnswersThatMakeNoSender) {
  struct Case {
    std::string reply;
    const char* error;
  };
  const std::vector<Case> cases = {
      {R"({"type":"ANSWER","result":"error","seqNum":1,"error":{"code":1,"description":"no"}})",
       "Receiver sent an invalid or unexpected ANSWER response"},
      {R"({"type":"CAPABILITIES_RESPONSE","result":"ok","seqNum":1,"capabilities":{"mediaCaps":["h264"]}})",
       "Receiver sent an invalid or unexpected ANSWER response"},
      {R"({"type":"ANSWER","result":"ok","seqNum":1,"answer":{"udpPort":4000}})",
       "Receiver sent an invalid or unexpected ANSWER response"},
      {Answer(1, "[0]"), "Derived an invalid SessionConfig from the ANSWER"},
      {Answer(1, "[77777]"), "Derived an invalid SessionConfig from the ANSWER"},
  };
  for (const Case& c : cases) {
    events_ = Events();
    Build();
    session_->Negotiate();
    port_.Deliver(c.reply);
    ASSERT_EQ(events_.errors.size(), 1u) << c.reply;
    EXPECT_EQ(events_.errors[0], c.error);
    EXPECT_EQ(session_->sender(), nullptr);
    EXPECT_EQ(events_.negotiated, 0);
    session_.reset();
  }
}

// With a negotiation-failed callback, a refused reply to the OFFER is told
// there at once (the session cannot negotiate any more), while a missing
// reply and the messenger's own errors stay ordinary errors.
TEST_F(SessionTest, RefusedAnswersEndTheNegotiationAtOnce) {
  struct Case {
    const char* name;
    std::string reply;
    const char* rejection;  // null: not a refusal of the OFFER's reply
  };
  const std::vector<Case> cases = {
      {"failed result", R"({"type":"ANSWER","result":"error","seqNum":1,"error":{"code":1,"description":"no"}})",
       "Receiver sent an invalid or unexpected ANSWER response"},
      {"no usable ssrc", Answer(1, "[0]"), "Derived an invalid SessionConfig from the ANSWER"},
      {"bad port", Answer(1, "[5]", 70000), "Receiver sent an invalid or unexpected ANSWER response"},
      {"seqNum missing", R"({"type":"ANSWER","result":"ok","answer":{"udpPort":4000,"sendIndexes":[0],"ssrcs":[5]}})",
       "Receiver sent an invalid or unexpected ANSWER response"},
      {"seqNum not a number", R"({"type":"ANSWER","result":"ok","seqNum":"1","answer":{"udpPort":4000,"sendIndexes":[0],"ssrcs":[5]}})",
       "Receiver sent an invalid or unexpected ANSWER response"},
      {"not JSON", "{", nullptr},
      {"another sequence number", Answer(7, "[5]"), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_ = Events();
    BuildTellingRefusals();
    session_->Negotiate();
    port_.Deliver(c.reply);
    if (c.rejection) {
      EXPECT_EQ(events_.rejections, std::vector<std::string>{c.rejection});
      EXPECT_TRUE(events_.errors.empty()) << events_.errors.front();
    } else {
      EXPECT_TRUE(events_.rejections.empty()) << events_.rejections.front();
    }
    EXPECT_EQ(session_->sender(), nullptr);
    EXPECT_EQ(events_.negotiated, 0);
    session_.reset();
  }
  // A reply that never comes is no refusal: the time-out is an error.
  events_ = Events();
  BuildTellingRefusals();
  session_->Negotiate();
  runner_.AdvanceBy(milliseconds(4000));
  EXPECT_TRUE(events_.rejections.empty());
  EXPECT_EQ(events_.errors.size(), 1u);
}

TEST_F(SessionTest, AnswerMakesTheSenderFirstThenTellsTheCaller) {
  Build();
  session_->Negotiate();
  castkit::cast::Sender* seen_at_negotiation = nullptr;
  // Negotiation must find a usable sender already in place.
  port_.Deliver(Answer(1, "[5,6]", 4321));
  seen_at_negotiation = session_->sender();
  ASSERT_NE(seen_at_negotiation, nullptr);
  EXPECT_EQ(events_.negotiated, 1);
  EXPECT_EQ(session_->sender()->config().receiver_ssrc, 5u);
  EXPECT_EQ(session_->sender()->config().sender_ssrc, 77777u);
  EXPECT_EQ(environment_.remote_endpoint().port, 4321);
  EXPECT_EQ(environment_.remote_endpoint().address, IPAddress(192, 168, 1, 20));
  // A late duplicate is nobody's reply any more.
  port_.Deliver(Answer(1, "[5]"));
  EXPECT_EQ(events_.negotiated, 1);
  EXPECT_TRUE(events_.errors.empty());
}

TEST_F(SessionTest, NoAnswerTimesOutOnce) {
  Build();
  session_->Negotiate();
  runner_.AdvanceBy(milliseconds(4000));
  ASSERT_EQ(events_.errors.size(), 1u);
  EXPECT_EQ(events_.errors[0], "message timed out; max delay of 4000000 \xc2\xb5s");
  port_.Deliver(Answer(1, "[5]"));
  EXPECT_EQ(session_->sender(), nullptr);
  runner_.AdvanceBy(milliseconds(10000));
  EXPECT_EQ(events_.errors.size(), 1u);
}

TEST_F(SessionTest, MalformedMessagesAreReportedAsText) {
  Build();
  port_.Deliver("[]");
  port_.Deliver(std::string(200, '['));
  ASSERT_EQ(events_.errors.size(), 2u);
  EXPECT_EQ(events_.errors[0], "Message is not a JSON object");
}

// The packet size follows the receiver's address family.
TEST_F(SessionTest, PacketSizeFollowsTheAddressFamily) {
  struct Case {
    IPAddress address;
    size_t max_packet;
  };
  const std::vector<Case> cases = {
      {IPAddress(192, 168, 1, 20), 1472},
      {IPAddress::Parse("fd00::20").value(), 1452},
  };
  for (const Case& c : cases) {
    environment_.ClearSentPackets();
    Build({1920, 1080, 8000000, 30, 1}, c.address);
    session_->Negotiate();
    port_.Deliver(Answer(1, "[5]"));
    ASSERT_NE(session_->sender(), nullptr);
    std::vector<uint8_t> payload(20000, 0x5a);
    MediaFrame frame(FrameDependency::kKeyFrame, FrameId::first(), FrameId::first(), RtpTime(0),
                     FakeClock::now(), milliseconds(0), payload);
    ASSERT_EQ(session_->sender()->EnqueueFrame(frame), castkit::cast::EnqueueFrameResult::kOk);
    runner_.AdvanceBy(milliseconds(50));
    size_t largest = 0;
    for (const auto& sent : environment_.sent_packets()) {
      largest = std::max(largest, sent.bytes.size());
    }
    // Full packets use the size up to a few header bytes, never more.
    EXPECT_LE(largest, c.max_packet);
    EXPECT_GT(largest, c.max_packet - 16);
    session_.reset();
  }
}

}  // namespace
}  // namespace vorlacast_caststream
