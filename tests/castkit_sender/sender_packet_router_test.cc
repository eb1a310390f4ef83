#include "castkit/cast/streaming/sender_packet_router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/castkit_testing/fake_clock.h"
#include "tests/castkit_testing/fake_environment.h"
#include "tests/castkit_testing/fake_task_runner.h"

namespace castkit::cast {
namespace {

using std::chrono::milliseconds;
using testing::FakeClock;
using testing::FakeEnvironment;
using testing::FakeTaskRunner;

constexpr int kMaxBurstBitrate = 25165824;

// A sender with a scripted number of RTP packets waiting and an RTCP packet
// on demand. Packets carry the sender's tag in their first byte.
class ScriptedSender : public SenderPacketRouter::Sender {
 public:
  explicit ScriptedSender(uint8_t tag) : tag_(tag) {}

  void OnReceivedRtcpPacket(Clock::time_point arrival,
                            std::span<const uint8_t> packet) override {
    received.emplace_back(packet.begin(), packet.end());
    arrivals.push_back(arrival);
  }
  std::span<uint8_t> TakeRtcpPacket(Clock::time_point, std::span<uint8_t> buffer) override {
    ++rtcp_asked;
    if (!has_rtcp) return {};
    buffer[0] = tag_;
    buffer[1] = 'C';
    return buffer.first(28);
  }
  std::span<uint8_t> TakeRtpPacket(Clock::time_point, std::span<uint8_t> buffer) override {
    if (rtp_waiting == 0) return {};
    --rtp_waiting;
    buffer[0] = tag_;
    buffer[1] = 'R';
    buffer[2] = static_cast<uint8_t>(rtp_taken++);
    return buffer.first(100);
  }
  Clock::time_point GetNextRtpSendTime() const override {
    return rtp_waiting > 0 ? SenderPacketRouter::kAsap : SenderPacketRouter::kNever;
  }
  uint64_t GetSendMetadataWord() const override { return 0; }
  StreamType GetStreamType() const override { return stream_type; }

  StreamType stream_type = StreamType::kVideo;
  int rtp_waiting = 0;
  int rtp_taken = 0;
  bool has_rtcp = true;
  int rtcp_asked = 0;
  std::vector<std::vector<uint8_t>> received;
  std::vector<Clock::time_point> arrivals;

 private:
  const uint8_t tag_;
};

class SenderPacketRouterTest : public ::testing::Test {
 protected:
  SenderPacketRouterTest() { env_.set_remote_endpoint(kReceiver); }

  // Tags and kinds of the packets sent since the last call, e.g. "aC aR bR".
  std::string TakeSent() {
    std::string s;
    for (const auto& p : env_.TakeSentPackets()) {
      if (!s.empty()) s += ' ';
      s += static_cast<char>(p.bytes[0]);
      s += static_cast<char>(p.bytes[1]);
    }
    return s;
  }
  static std::string Repeat(const std::string& item, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (s.empty() ? "" : " ") + item;
    return s;
  }

  const IPEndpoint kReceiver{IPAddress(127, 0, 0, 1), 7000};
  FakeClock clock_{Clock::time_point(std::chrono::seconds(1000))};
  FakeTaskRunner runner_{&clock_};
  FakeEnvironment env_{&FakeClock::now, runner_};
};

TEST(ComputeMaxPacketsPerBurstTest, Figures) {
  EXPECT_EQ(SenderPacketRouter::ComputeMaxPacketsPerBurst(kMaxBurstBitrate, 1472, milliseconds(10)), 21);
  EXPECT_EQ(SenderPacketRouter::ComputeMaxPacketsPerBurst(kMaxBurstBitrate, 1452, milliseconds(10)), 21);
  EXPECT_EQ(SenderPacketRouter::ComputeMaxPacketsPerBurst(1, 1472, milliseconds(10)), 1);
  EXPECT_EQ(SenderPacketRouter::ComputeMaxPacketsPerBurst(8000000, 1000, milliseconds(1000)), 1000);
}

TEST_F(SenderPacketRouterTest, PacesTwentyOnePacketsPerBurstWithRtcpFirst) {
  SenderPacketRouter router(env_, kMaxBurstBitrate);
  EXPECT_EQ(router.max_burst_bitrate_packets(), 21);
  EXPECT_EQ(router.max_packet_size(), 1472);
  ScriptedSender a('a');
  router.RegisterSender(1, &a);
  a.rtp_waiting = 30;
  router.RequestRtpSend(1);
  router.RequestRtcpSend(1);
  runner_.RunUntilIdle();  // the first burst is not held back
  EXPECT_EQ(TakeSent(), "aC " + Repeat("aR", 20));
  runner_.AdvanceBy(milliseconds(9));
  EXPECT_EQ(TakeSent(), "");
  runner_.AdvanceBy(milliseconds(1));
  EXPECT_EQ(TakeSent(), Repeat("aR", 10));
  // RTCP comes again 500 ms after the last one.
  runner_.AdvanceBy(milliseconds(489));
  EXPECT_EQ(TakeSent(), "");
  runner_.AdvanceBy(milliseconds(1));
  EXPECT_EQ(TakeSent(), "aC");
  router.UnregisterSender(1);
}

TEST_F(SenderPacketRouterTest, RtcpFillingTheBudgetDefersRtp) {
  SenderPacketRouter router(env_, 1, milliseconds(10));
  ScriptedSender a('a');
  router.RegisterSender(1, &a);
  a.rtp_waiting = 2;
  router.RequestRtcpSend(1);
  router.RequestRtpSend(1);
  runner_.RunUntilIdle();
  EXPECT_EQ(TakeSent(), "aC");
  runner_.AdvanceBy(milliseconds(10));
  EXPECT_EQ(TakeSent(), "aR");
  runner_.AdvanceBy(milliseconds(10));
  EXPECT_EQ(TakeSent(), "aR");
  router.UnregisterSender(1);
}

TEST_F(SenderPacketRouterTest, RequestsWithinAnIntervalShareOneBurst) {
  SenderPacketRouter router(env_, kMaxBurstBitrate);
  ScriptedSender a('a');
  router.RegisterSender(1, &a);
  a.rtp_waiting = 1;
  router.RequestRtpSend(1);
  runner_.RunUntilIdle();
  EXPECT_EQ(TakeSent(), "aR");
  runner_.AdvanceBy(milliseconds(2));
  a.rtp_waiting = 1;
  router.RequestRtpSend(1);
  runner_.AdvanceBy(milliseconds(1));
  a.rtp_waiting = 2;
  router.RequestRtpSend(1);
  runner_.AdvanceBy(milliseconds(6));
  EXPECT_EQ(TakeSent(), "");
  runner_.AdvanceBy(milliseconds(1));  // last burst + 10 ms
  EXPECT_EQ(TakeSent(), "aR aR");
  router.UnregisterSender(1);
}

TEST_F(SenderPacketRouterTest, EmptyRtcpStaysDueAndLowerSsrcGoesFirst) {
  SenderPacketRouter router(env_, 3, milliseconds(10));
  ScriptedSender a('a');
  ScriptedSender b('b');
  router.RegisterSender(50, &a);
  router.RegisterSender(7, &b);
  a.has_rtcp = false;
  a.rtp_waiting = 5;
  b.rtp_waiting = 1;
  router.RequestRtcpSend(50);
  router.RequestRtpSend(50);
  router.RequestRtpSend(7);
  runner_.RunUntilIdle();
  EXPECT_EQ(TakeSent(), "bR aR aR");
  EXPECT_EQ(a.rtcp_asked, 1);
  runner_.AdvanceBy(milliseconds(10));
  EXPECT_EQ(a.rtcp_asked, 2);  // asked again
  EXPECT_EQ(TakeSent(), "aR aR aR");
  router.UnregisterSender(50);
  router.UnregisterSender(7);
}

// A burst reaches the Environment at once (one call per run of packets of
// the same stream type), each packet in a slot of its own, in order.
TEST_F(SenderPacketRouterTest, ABurstGoesToTheEnvironmentTogether) {
  struct Case {
    StreamType b_type;
    int b_packets;
    int expected_calls;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {StreamType::kVideo, 0, 1, "bC aC " + Repeat("aR", 19)},
      {StreamType::kVideo, 3, 1, "bC aC bR bR bR " + Repeat("aR", 16)},
      // Stream types alternate: bC | aC | bR bR bR | aR ...
      {StreamType::kAudio, 3, 4, "bC aC bR bR bR " + Repeat("aR", 16)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected_calls);
    FakeEnvironment env(&FakeClock::now, runner_);
    env.set_remote_endpoint(kReceiver);
    SenderPacketRouter router(env, kMaxBurstBitrate);
    ScriptedSender a('a'), b('b');
    b.stream_type = c.b_type;
    router.RegisterSender(9, &a);
    router.RegisterSender(2, &b);
    a.rtp_waiting = 30;
    b.rtp_waiting = c.b_packets;
    router.RequestRtcpSend(9);
    router.RequestRtcpSend(2);
    router.RequestRtpSend(9);
    router.RequestRtpSend(2);
    runner_.RunUntilIdle();
    EXPECT_EQ(env.send_packets_calls(), c.expected_calls);
    std::string sent;
    std::vector<int> a_order;
    for (const auto& p : env.TakeSentPackets()) {
      sent += std::string(sent.empty() ? "" : " ") + static_cast<char>(p.bytes[0]) +
              static_cast<char>(p.bytes[1]);
      if (p.bytes[0] == 'a' && p.bytes[1] == 'R') a_order.push_back(p.bytes[2]);
    }
    EXPECT_EQ(sent, c.expected);
    for (size_t i = 0; i < a_order.size(); ++i) EXPECT_EQ(a_order[i], static_cast<int>(i));
    router.UnregisterSender(9);
    router.UnregisterSender(2);
  }
}

TEST_F(SenderPacketRouterTest, BurstsFeedTheEstimator) {
  SenderPacketRouter router(env_, kMaxBurstBitrate);
  ScriptedSender a('a');
  router.RegisterSender(1, &a);
  a.rtp_waiting = 100;
  router.RequestRtpSend(1);
  runner_.AdvanceBy(milliseconds(100));
  EXPECT_EQ(env_.sent_packets().size(), 100u);
  EXPECT_EQ(router.network_bandwidth_estimator().burst_history().Sum(), 100);
  router.UnregisterSender(1);
}

TEST_F(SenderPacketRouterTest, RoutesRtcpFromTheReceiverOnly) {
  SenderPacketRouter router(env_, kMaxBurstBitrate);
  ScriptedSender a('a');
  EXPECT_FALSE(env_.has_packet_consumer());
  router.RegisterSender(0x01020304, &a);
  EXPECT_TRUE(env_.has_packet_consumer());

  const std::vector<uint8_t> rr = {0x80, 0xC9, 0x00, 0x01, 0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0};
  env_.DeliverPacket(kReceiver, rr);
  ASSERT_EQ(a.received.size(), 1u);
  EXPECT_EQ(a.received[0], rr);
  EXPECT_EQ(a.arrivals[0], FakeClock::now());
  env_.DeliverPacket({IPAddress(127, 0, 0, 1), 7001}, rr);   // other port
  env_.DeliverPacket({IPAddress(127, 0, 0, 2), 7000}, rr);   // other address
  std::vector<uint8_t> other_ssrc = rr;
  other_ssrc[7] = 5;
  env_.DeliverPacket(kReceiver, other_ssrc);                  // unknown SSRC
  EXPECT_EQ(a.received.size(), 1u);

  router.UnregisterSender(0x01020304);
  EXPECT_FALSE(env_.has_packet_consumer());
  env_.DeliverPacket(kReceiver, rr);
  EXPECT_EQ(a.received.size(), 1u);
  router.RegisterSender(0x01020304, &a);
  env_.DeliverPacket(kReceiver, rr);
  EXPECT_EQ(a.received.size(), 2u);
  router.UnregisterSender(0x01020304);
}

TEST_F(SenderPacketRouterTest, UnknownDatagramsAreLoggedAtMostOncePerSecond) {
  SenderPacketRouter router(env_, kMaxBurstBitrate);
  ScriptedSender a('a');
  router.RegisterSender(1, &a);

  ::testing::internal::CaptureStderr();
  std::vector<uint8_t> short_rtp = {0x80, 0x60};
  short_rtp.resize(17);
  env_.DeliverPacket(kReceiver, short_rtp);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("UNKNOWN packet of 17 bytes. Partial hex dump: 8060" + std::string(30, '0')),
            std::string::npos)
      << log;

  ::testing::internal::CaptureStderr();
  std::vector<uint8_t> big(200, 0xAB);
  for (int i = 0; i < 5; ++i) env_.DeliverPacket(kReceiver, big);  // within the second
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  clock_.Advance(std::chrono::seconds(1));
  ::testing::internal::CaptureStderr();
  env_.DeliverPacket(kReceiver, big);
  log = ::testing::internal::GetCapturedStderr();
  std::string dump;
  for (int i = 0; i < 96; ++i) dump += "ab";
  EXPECT_NE(log.find("UNKNOWN packet of 200 bytes. Partial hex dump: " + dump +
                     " (5 similar messages suppressed)"),
            std::string::npos)
      << log;
  // An RTP packet from the receiver is not routed either.
  ::testing::internal::CaptureStderr();
  clock_.Advance(std::chrono::seconds(1));
  std::vector<uint8_t> rtp(18, 0);
  rtp[0] = 0x80;
  rtp[1] = 0x60;
  env_.DeliverPacket(kReceiver, rtp);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("UNKNOWN packet of 18 bytes"),
            std::string::npos);
  EXPECT_TRUE(a.received.empty());
  router.UnregisterSender(1);
}

TEST(ClassifyDatagramTest, Kinds) {
  std::vector<uint8_t> rtcp = {0x80, 0xC9, 0, 1, 0xAA, 0xBB, 0xCC, 0xDD};
  EXPECT_EQ(ClassifyDatagram(rtcp), std::make_pair(ApparentPacketType::RTCP, Ssrc{0xAABBCCDD}));
  rtcp.pop_back();
  EXPECT_EQ(ClassifyDatagram(rtcp).first, ApparentPacketType::UNKNOWN);
  std::vector<uint8_t> rtp(18, 0);
  rtp[0] = 0x80;
  rtp[1] = 0xE7;  // marker + 103
  rtp[8] = 1;
  EXPECT_EQ(ClassifyDatagram(rtp), std::make_pair(ApparentPacketType::RTP, Ssrc{0x01000000}));
}

TEST(GenerateSsrcTest, Ranges) {
  for (int i = 0; i < 2000; ++i) {
    const Ssrc high = GenerateSsrc(true);
    const Ssrc low = GenerateSsrc(false);
    ASSERT_GE(high, 1u);
    ASSERT_LE(high, 50000u);
    ASSERT_GE(low, 50001u);
    ASSERT_LE(low, 100000u);
  }
}

TEST_F(SenderPacketRouterTest, DeathOnContractViolations) {
  SenderPacketRouter router(env_, kMaxBurstBitrate);
  ScriptedSender a('a');
  router.RegisterSender(1, &a);
  EXPECT_DEATH(router.RegisterSender(1, &a), "FindEntry");
  EXPECT_DEATH(router.RequestRtpSend(2), "senders_.end");
  router.UnregisterSender(1);
  EXPECT_DEATH(SenderPacketRouter::ComputeMaxPacketsPerBurst(0, 1472, milliseconds(10)),
               "max_burst_bitrate");
}

}  // namespace
}  // namespace castkit::cast
