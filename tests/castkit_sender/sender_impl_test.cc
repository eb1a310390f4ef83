#include "castkit/cast/streaming/impl/sender_impl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "tests/castkit_sender/byte_builder.h"
#include "tests/castkit_testing/fake_clock.h"
#include "tests/castkit_testing/fake_environment.h"
#include "tests/castkit_testing/fake_task_runner.h"

namespace castkit::cast {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using test::Bytes;
using test::Concat;
using test::RtcpPacket;
using testing::FakeClock;
using testing::FakeEnvironment;
using testing::FakeTaskRunner;

constexpr Ssrc kSenderSsrc = 60001;
constexpr Ssrc kReceiverSsrc = 60002;

class RecordingObserver : public Sender::Observer {
 public:
  void OnFrameCanceled(FrameId id) override { canceled.push_back(id.value()); }
  void OnPictureLost() override { ++pictures_lost; }
  std::vector<int64_t> canceled;
  int pictures_lost = 0;
};

struct SentRtp {
  int frame_byte;
  int packet_id;
  int max_packet_id;
  size_t size;
};

class SenderImplTest : public ::testing::Test {
 protected:
  SenderImplTest() {
    env_.set_remote_endpoint(kReceiver);
    sender_.SetObserver(&observer_);
  }

  static SessionConfig Config() {
    std::array<uint8_t, 16> key{};
    std::array<uint8_t, 16> mask{};
    key.fill(0x11);
    mask.fill(0x22);
    return SessionConfig(kSenderSsrc, kReceiverSsrc, 90000, 1, milliseconds(400), key, mask,
                         true, StreamType::kVideo, true);
  }

  EnqueueFrameResult Enqueue(int64_t id, int64_t rtp, size_t size, bool key = false,
                             int delay_ms = 0) {
    payloads_.emplace_back(size, static_cast<uint8_t>(id));
    const MediaFrame frame(key ? FrameDependency::kKeyFrame : FrameDependency::kDependent,
                           FrameId(id), FrameId(key ? id : std::max<int64_t>(id - 1, 0)),
                           RtpTime(rtp), FakeClock::now(), milliseconds(delay_ms),
                           payloads_.back());
    return sender_.EnqueueFrame(frame);
  }

  // Enqueues frames [first, last] 1 tick apart, one packet each.
  void EnqueueRange(int64_t first, int64_t last) {
    for (int64_t id = first; id <= last; ++id) {
      ASSERT_EQ(Enqueue(id, id, 100, id == 0), EnqueueFrameResult::kOk) << id;
    }
  }

  void Deliver(const Bytes& datagram) { env_.DeliverPacket(kReceiver, datagram.vec()); }

  static Bytes Feedback(uint8_t checkpoint, std::vector<std::array<uint32_t, 3>> losses = {},
                        std::vector<uint8_t> ack_bits = {}, uint16_t delay_ms = 400) {
    Bytes p;
    p.u32(kReceiverSsrc).u32(kSenderSsrc).text("CAST").u8(checkpoint)
        .u8(static_cast<uint8_t>(losses.size())).u16(delay_ms);
    for (const auto& l : losses) p.u8(l[0]).u16(l[1]).u8(l[2]);
    if (!ack_bits.empty()) {
      p.text("CST2").u8(0).u8(static_cast<uint8_t>(ack_bits.size()));
      for (uint8_t b : ack_bits) p.u8(b);
    }
    return RtcpPacket(206, 15, p);
  }
  static Bytes ReceiverReport(uint32_t lsr, uint32_t dlsr) {
    return RtcpPacket(201, 1, Bytes().u32(kReceiverSsrc).u32(kSenderSsrc).u32(0).u32(0)
                                  .u32(0).u32(lsr).u32(dlsr));
  }
  static Bytes Pli() { return RtcpPacket(206, 1, Bytes().u32(kReceiverSsrc).u32(kSenderSsrc)); }

  // Splits what was sent since the last call into sender reports and RTP.
  void TakeSent(std::vector<std::vector<uint8_t>>* reports, std::vector<SentRtp>* rtp) {
    for (auto& p : env_.TakeSentPackets()) {
      if (p.bytes[1] == 200) {
        if (reports) reports->push_back(p.bytes);
      } else if (rtp) {
        rtp->push_back(SentRtp{p.bytes[13], p.bytes[14] * 256 + p.bytes[15],
                               p.bytes[16] * 256 + p.bytes[17], p.bytes.size()});
      }
    }
  }
  std::vector<SentRtp> TakeRtp() {
    std::vector<SentRtp> rtp;
    TakeSent(nullptr, &rtp);
    return rtp;
  }
  static uint32_t ReportId(const std::vector<uint8_t>& sr) {
    return (uint32_t{sr[10]} << 24) | (uint32_t{sr[11]} << 16) | (uint32_t{sr[12]} << 8) | sr[13];
  }

  // Sends frame 0, answers its sender report with a report block naming it,
  // |rtt| later, and returns with the round-trip time measured.
  void MeasureRoundTrip(Clock::duration rtt) {
    ASSERT_EQ(Enqueue(0, 0, 100, true), EnqueueFrameResult::kOk);
    runner_.RunUntilIdle();
    std::vector<std::vector<uint8_t>> reports;
    TakeSent(&reports, nullptr);
    ASSERT_EQ(reports.size(), 1u);
    clock_.Advance(rtt);
    Deliver(ReceiverReport(ReportId(reports[0]), 0));
    ASSERT_GE(sender_.GetCurrentRoundTripTime(), rtt - microseconds(16));
    ASSERT_LE(sender_.GetCurrentRoundTripTime(), rtt + microseconds(16));
  }

  const IPEndpoint kReceiver{IPAddress(127, 0, 0, 1), 7000};
  FakeClock clock_{Clock::time_point(std::chrono::seconds(1000))};
  FakeTaskRunner runner_{&clock_};
  FakeEnvironment env_{&FakeClock::now, runner_};
  SenderPacketRouter router_{env_, 25165824};
  RecordingObserver observer_;
  std::deque<std::vector<uint8_t>> payloads_;
  SenderImpl sender_{env_, router_, Config(), 96};
};

TEST_F(SenderImplTest, NewSenderState) {
  EXPECT_TRUE(sender_.NeedsKeyFrame());
  EXPECT_EQ(sender_.GetNextFrameId(), FrameId(0));
  EXPECT_EQ(sender_.GetInFlightMediaDuration(RtpTime(123456)), Clock::duration(0));
  EXPECT_EQ(sender_.GetMaxInFlightMediaDuration(), microseconds(66000));
  std::vector<uint8_t> buffer(1472);
  EXPECT_TRUE(sender_.TakeRtcpPacket(FakeClock::now(), buffer).empty());
  EXPECT_EQ(sender_.GetNextRtpSendTime(), SenderPacketRouter::kNever);
  runner_.RunUntilIdle();
  EXPECT_TRUE(env_.sent_packets().empty());
}

TEST_F(SenderImplTest, EnqueueLimits) {
  EnqueueRange(0, 119);
  EXPECT_EQ(Enqueue(120, 120, 10), EnqueueFrameResult::kFrameIdSpanExceeded);
  EXPECT_EQ(sender_.GetNextFrameId(), FrameId(120));
  EXPECT_EQ(sender_.GetNumberOfFramesInFlight(), 120u);
}

TEST_F(SenderImplTest, TooMuchMediaInFlightKeepsTheId) {
  EXPECT_EQ(Enqueue(0, 0, 10, true), EnqueueFrameResult::kOk);
  EXPECT_EQ(Enqueue(1, 3000, 10), EnqueueFrameResult::kOk);
  EXPECT_EQ(Enqueue(2, 6000, 10), EnqueueFrameResult::kTooMuchMediaInFlight);
  EXPECT_EQ(sender_.GetNextFrameId(), FrameId(2));
  EXPECT_EQ(Enqueue(2, 5000, 10), EnqueueFrameResult::kOk);
}

TEST_F(SenderImplTest, PayloadTooLargeLeavesTheSlotFree) {
  EXPECT_EQ(Enqueue(0, 0, size_t{65535} * 1449, true), EnqueueFrameResult::kPayloadTooLarge);
  payloads_.clear();
  EXPECT_EQ(sender_.GetNextFrameId(), FrameId(0));
  EXPECT_EQ(sender_.GetNumberOfFramesInFlight(), 0u);
  EXPECT_EQ(Enqueue(0, 0, 10, true), EnqueueFrameResult::kOk);
}

TEST_F(SenderImplTest, KeyFrameAndPlayoutDelayChange) {
  EXPECT_EQ(Enqueue(0, 0, 10, false, 500), EnqueueFrameResult::kOk);
  EXPECT_TRUE(sender_.NeedsKeyFrame());
  EXPECT_EQ(sender_.target_playout_delay(), milliseconds(500));
  EXPECT_EQ(Enqueue(1, 1, 10, true), EnqueueFrameResult::kOk);
  EXPECT_FALSE(sender_.NeedsKeyFrame());
}

TEST_F(SenderImplTest, EmptyPayloadWithOrWithoutStorageIsOnePacket) {
  const MediaFrame null_payload(FrameDependency::kKeyFrame, FrameId(0), FrameId(0), RtpTime(0),
                                FakeClock::now(), milliseconds(0), std::span<const uint8_t>());
  ASSERT_EQ(sender_.EnqueueFrame(null_payload), EnqueueFrameResult::kOk);
  ASSERT_EQ(Enqueue(1, 1, 0), EnqueueFrameResult::kOk);
  runner_.RunUntilIdle();
  const auto rtp = TakeRtp();
  ASSERT_EQ(rtp.size(), 2u);
  EXPECT_EQ(rtp[0].size, 19u);
  EXPECT_EQ(rtp[1].size, 19u);
}

TEST_F(SenderImplTest, BurstsSendReportFirstThenPacketsInOrder) {
  ASSERT_EQ(Enqueue(0, 0, 30 * 1449, true), EnqueueFrameResult::kOk);
  ASSERT_EQ(Enqueue(1, 10, 1449), EnqueueFrameResult::kOk);
  runner_.RunUntilIdle();
  std::vector<std::vector<uint8_t>> reports;
  std::vector<SentRtp> rtp;
  const auto sent = env_.sent_packets();
  ASSERT_EQ(sent.size(), 21u);
  EXPECT_EQ(sent[0].bytes[1], 200);  // the sender report leads the burst
  TakeSent(&reports, &rtp);
  ASSERT_EQ(rtp.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(rtp[static_cast<size_t>(i)].packet_id, i);
    EXPECT_EQ(rtp[static_cast<size_t>(i)].max_packet_id, 29);
  }
  runner_.AdvanceBy(milliseconds(10));
  rtp = TakeRtp();
  ASSERT_EQ(rtp.size(), 11u);
  EXPECT_EQ(rtp[9].packet_id, 29);
  EXPECT_EQ(rtp[10].frame_byte, 1);  // frame 1 only after all of frame 0
}

TEST_F(SenderImplTest, KickStartRepeatsTheNewestLastPacket) {
  ASSERT_EQ(Enqueue(0, 0, 2000, true), EnqueueFrameResult::kOk);
  runner_.RunUntilIdle();
  ASSERT_EQ(TakeRtp().size(), 2u);
  runner_.AdvanceBy(milliseconds(19));
  EXPECT_TRUE(TakeRtp().empty());
  runner_.AdvanceBy(milliseconds(1));
  auto rtp = TakeRtp();
  ASSERT_EQ(rtp.size(), 1u);
  EXPECT_EQ(rtp[0].packet_id, 1);
  runner_.AdvanceBy(milliseconds(20));
  EXPECT_EQ(TakeRtp().size(), 1u);
  // Feedback naming the frame stops it.
  Deliver(Feedback(0));
  EXPECT_EQ(observer_.canceled, std::vector<int64_t>{0});
  runner_.AdvanceBy(milliseconds(100));
  EXPECT_TRUE(TakeRtp().empty());
}

// Feedback that acknowledges the newest frame before its kick-start is due
// leaves nothing at the kick-start time: the thread is not woken for an
// empty burst, and the next wake-up is the next sender report.
TEST_F(SenderImplTest, AcknowledgedFrameLeavesNoBurstAtItsKickStartTime) {
  const Clock::time_point start = FakeClock::now();
  ASSERT_EQ(Enqueue(0, 0, 2000, true), EnqueueFrameResult::kOk);
  runner_.RunUntilIdle();
  ASSERT_EQ(TakeRtp().size(), 2u);
  runner_.AdvanceBy(milliseconds(5));
  Deliver(Feedback(0));
  EXPECT_EQ(observer_.canceled, std::vector<int64_t>{0});
  EXPECT_EQ(runner_.next_due_time(), start + milliseconds(500));
  const uint64_t tasks_before = runner_.tasks_run();
  runner_.AdvanceBy(milliseconds(400));
  EXPECT_EQ(runner_.tasks_run(), tasks_before);
  EXPECT_TRUE(TakeRtp().empty());
}

TEST_F(SenderImplTest, KickStartIntervalFollowsRoundTripTime) {
  MeasureRoundTrip(milliseconds(30));
  runner_.AdvanceBy(milliseconds(200));  // let the kick-starts of frame 0 run
  Deliver(Feedback(0));
  env_.ClearSentPackets();
  ASSERT_EQ(Enqueue(1, 3000, 100), EnqueueFrameResult::kOk);
  runner_.RunUntilIdle();
  ASSERT_EQ(TakeRtp().size(), 1u);
  runner_.AdvanceBy(milliseconds(59));
  EXPECT_TRUE(TakeRtp().empty());
  runner_.AdvanceBy(milliseconds(1));
  EXPECT_EQ(TakeRtp().size(), 1u);
}

TEST_F(SenderImplTest, RoundTripSmoothingCappingAndUnknownReports) {
  MeasureRoundTrip(milliseconds(10));
  std::vector<uint8_t> buffer(1472);
  const auto report_at = [&](Clock::duration rtt) {
    const auto [packet, unused] =
        std::pair(sender_.TakeRtcpPacket(FakeClock::now(), buffer), 0);
    const uint32_t id = ReportId(std::vector<uint8_t>(packet.begin(), packet.end()));
    clock_.Advance(rtt);
    Deliver(ReceiverReport(id, 0));
  };
  report_at(milliseconds(20));
  EXPECT_NEAR(sender_.GetCurrentRoundTripTime().count(), 15000, 16);
  report_at(milliseconds(4));
  EXPECT_NEAR(sender_.GetCurrentRoundTripTime().count(), 13625, 16);
  // The receiver's hold time is taken off: 1 s on the wire, 0.75 s held.
  const auto before = sender_.GetCurrentRoundTripTime();
  const auto packet = sender_.TakeRtcpPacket(FakeClock::now(), buffer);
  const uint32_t id = ReportId(std::vector<uint8_t>(packet.begin(), packet.end()));
  clock_.Advance(std::chrono::seconds(1));
  ::testing::internal::CaptureStderr();
  Deliver(ReceiverReport(id, 49152));  // 0.75 s: measured 250 ms
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_NEAR(sender_.GetCurrentRoundTripTime().count(), (before.count() + 250000) / 2, 16);
  // Longer than the playout delay: capped with a warning.
  const auto packet2 = sender_.TakeRtcpPacket(FakeClock::now(), buffer);
  const uint32_t id2 = ReportId(std::vector<uint8_t>(packet2.begin(), packet2.end()));
  clock_.Advance(milliseconds(500));
  const auto rtt_before_cap = sender_.GetCurrentRoundTripTime();
  ::testing::internal::CaptureStderr();
  Deliver(ReceiverReport(id2, 0));
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The report id lacks the low 16 bits of the NTP fraction: up to 16 us more.
  EXPECT_NE(log.find("Capping round-trip time measurement (5000"), std::string::npos) << log;
  EXPECT_NE(log.find(" µs) to the current target playout delay (400 ms)."), std::string::npos)
      << log;
  EXPECT_EQ(sender_.GetCurrentRoundTripTime(), (rtt_before_cap + milliseconds(400)) / 2);
  // A report id of 0, or one we never sent, measures nothing.
  const auto rtt = sender_.GetCurrentRoundTripTime();
  Deliver(ReceiverReport(0, 0));
  Deliver(ReceiverReport(id2 + 12345, 0));
  EXPECT_EQ(sender_.GetCurrentRoundTripTime(), rtt);
}

TEST_F(SenderImplTest, CheckpointReleasesInOrderAndFeedsTheEstimator) {
  EnqueueRange(0, 5);
  runner_.RunUntilIdle();
  Deliver(Feedback(3));
  EXPECT_EQ(observer_.canceled, (std::vector<int64_t>{0, 1, 2, 3}));
  EXPECT_EQ(sender_.GetNumberOfFramesInFlight(), 2u);
  EXPECT_EQ(sender_.checkpoint_frame_id(), FrameId(3));
  EXPECT_EQ(router_.network_bandwidth_estimator().feedback_history().Sum(), 4 * 100);
  EXPECT_GT(router_.ComputeNetworkBandwidth(), 0);
}

TEST_F(SenderImplTest, FeedbackAboutUnsentFramesIsIgnored) {
  EnqueueRange(0, 5);
  ::testing::internal::CaptureStderr();
  Deliver(Feedback(7));  // expands to 7 - 256 < 0 with newest 5: ignored silently
  Deliver(Feedback(0xFF, {}, {0x80}));  // checkpoint F-1, acks F-1 + 2 + 7 = F8: error
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Ignoring individual frame ACKs: ACKing frame F8 is invalid because this "
                     "Sender could not have sent any frames after F5."),
            std::string::npos)
      << log;
  EXPECT_EQ(sender_.checkpoint_frame_id(), FrameId(-1));
  EXPECT_EQ(sender_.GetNumberOfFramesInFlight(), 6u);
  // The parser never yields a checkpoint beyond the bound; the sender's own
  // guard is checked directly.
  ::testing::internal::CaptureStderr();
  sender_.OnReceivedRtcpPacket(FakeClock::now(), {});
  sender_.OnReceiverCheckpoint(FrameId(7), milliseconds(400));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "Ignoring checkpoint for F7 because this Sender could not have sent any frames "
                "after F5."),
            std::string::npos);
  EXPECT_EQ(sender_.GetNumberOfFramesInFlight(), 6u);
}

TEST_F(SenderImplTest, PlayoutDelayDisagreementIsLogged) {
  EnqueueRange(0, 2);
  ::testing::internal::CaptureStderr();
  Deliver(Feedback(0, {}, {}, 300));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(
                "Sender's target playout delay (400 ms) disagrees with the Receiver's (300 ms)"),
            std::string::npos) << log;
  ASSERT_EQ(Enqueue(3, 3, 10, false, 300), EnqueueFrameResult::kOk);
  clock_.Advance(std::chrono::seconds(2));
  ::testing::internal::CaptureStderr();
  Deliver(Feedback(1, {}, {}, 400));  // before the frame that changed the delay
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(SenderImplTest, IndividualAcksReleaseAheadOfTheCheckpoint) {
  EnqueueRange(0, 7);
  runner_.RunUntilIdle();
  Deliver(Feedback(3, {}, {0x05}));  // checkpoint 3, acks 5 and 7
  EXPECT_EQ(observer_.canceled, (std::vector<int64_t>{0, 1, 2, 3, 5, 7}));
  EXPECT_EQ(sender_.GetNumberOfFramesInFlight(), 2u);
  EXPECT_EQ(sender_.checkpoint_frame_id(), FrameId(3));
  EXPECT_EQ(sender_.GetNextRtpSendTime(), SenderPacketRouter::kNever);  // kick-start stopped
  // A late datagram acknowledging frame 4 leaves 6 as the oldest in flight.
  Deliver(Feedback(2, {}, {0x01}));  // checkpoint 2 (no-op), ack 4
  EXPECT_EQ(sender_.GetNumberOfFramesInFlight(), 1u);
  EXPECT_EQ(sender_.GetInFlightMediaDuration(RtpTime(6 + 90)), microseconds(1000));
}

TEST_F(SenderImplTest, NacksAreJudgedAgainstTheRoundTripTime) {
  MeasureRoundTrip(milliseconds(30));
  runner_.AdvanceBy(milliseconds(200));
  Deliver(Feedback(0));
  env_.ClearSentPackets();
  ASSERT_EQ(Enqueue(1, 3000, 5 * 1449), EnqueueFrameResult::kOk);
  ASSERT_EQ(Enqueue(2, 3001, 100), EnqueueFrameResult::kOk);
  runner_.RunUntilIdle();
  ASSERT_EQ(TakeRtp().size(), 6u);
  clock_.Advance(milliseconds(10));
  Deliver(Feedback(0, {{1, 2, 0}}));
  runner_.RunUntilIdle();
  EXPECT_TRUE(TakeRtp().empty());
  clock_.Advance(milliseconds(40));
  ::testing::internal::CaptureStderr();
  Deliver(Feedback(0, {{1, 9, 0}, {1, 2, 0x01}}));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "Ignoring NACK for packet that doesn't exist in frame F1: 9"),
            std::string::npos);
  runner_.RunUntilIdle();
  auto rtp = TakeRtp();
  ASSERT_EQ(rtp.size(), 2u);
  EXPECT_EQ(rtp[0].packet_id, 2);
  EXPECT_EQ(rtp[1].packet_id, 3);
  // A whole-frame NACK flags only packets sent at or before the threshold.
  clock_.Advance(milliseconds(20));
  Deliver(Feedback(0, {{1, kWholeFramePacketId, 0}}));
  runner_.RunUntilIdle();
  rtp = TakeRtp();
  // Frame 2's kick-start may come along; only frame 1 matters here.
  rtp.erase(std::remove_if(rtp.begin(), rtp.end(), [](const SentRtp& p) { return p.frame_byte != 1; }),
            rtp.end());
  ASSERT_EQ(rtp.size(), 3u);
  EXPECT_EQ(rtp[0].packet_id, 0);
  EXPECT_EQ(rtp[1].packet_id, 1);
  EXPECT_EQ(rtp[2].packet_id, 4);
}

// Which frames a NACK may touch: those accepted and not yet released.
TEST_F(SenderImplTest, FramesInFlightAreTheAcceptedUnreleasedOnes) {
  EnqueueRange(0, 6);
  runner_.RunUntilIdle();
  Deliver(Feedback(2, {}, {0x05}));  // checkpoint 2, ACKs of 4 and 6
  struct Case {
    int64_t frame_id;
    bool in_flight;
  };
  for (const Case& c : std::vector<Case>{{-1, false}, {0, false}, {2, false}, {3, true},
                                         {4, false}, {5, true}, {6, false}, {7, false},
                                         {3 + SenderImpl::kMaxUnackedFrames, false}}) {
    EXPECT_EQ(sender_.IsFrameInFlight(FrameId(c.frame_id)), c.in_flight) << c.frame_id;
  }
}

TEST_F(SenderImplTest, ResentPacketGoesBeforeNewerFrames) {
  EnqueueRange(0, 5);
  runner_.RunUntilIdle();
  env_.ClearSentPackets();
  clock_.Advance(milliseconds(5));
  // Checkpoint byte 0xFF expands to F-1 (no progress); the loss field names F5.
  Deliver(Feedback(0xFF, {{5, 0, 0}}));
  ASSERT_EQ(Enqueue(6, 6, 100), EnqueueFrameResult::kOk);
  runner_.AdvanceBy(milliseconds(10));
  const auto rtp = TakeRtp();
  ASSERT_GE(rtp.size(), 2u);
  EXPECT_EQ(rtp[0].frame_byte, 5);
  EXPECT_EQ(rtp[1].frame_byte, 6);
}

TEST_F(SenderImplTest, PictureLossAndNeedsKeyFrame) {
  EnqueueRange(0, 12);  // frame 0 is the only key frame
  EXPECT_FALSE(sender_.NeedsKeyFrame());
  Deliver(Concat({Feedback(10), Pli()}));
  EXPECT_EQ(observer_.pictures_lost, 1);
  EXPECT_TRUE(sender_.NeedsKeyFrame());
  Deliver(Pli());
  EXPECT_EQ(observer_.pictures_lost, 2);
  ASSERT_EQ(Enqueue(13, 13, 10, true), EnqueueFrameResult::kOk);
  EXPECT_FALSE(sender_.NeedsKeyFrame());
  Deliver(Pli());  // checkpoint 10 < newest key frame 13: ignored
  EXPECT_EQ(observer_.pictures_lost, 2);
  EXPECT_FALSE(sender_.NeedsKeyFrame());
}

TEST_F(SenderImplTest, SenderReportCadenceAndContents) {
  runner_.AdvanceBy(std::chrono::seconds(1));
  EXPECT_TRUE(env_.sent_packets().empty());  // nothing before the first frame
  const Clock::time_point t0 = FakeClock::now();
  ASSERT_EQ(Enqueue(0, 90000, 1449 * 2, true), EnqueueFrameResult::kOk);
  runner_.RunUntilIdle();
  std::vector<std::vector<uint8_t>> reports;
  TakeSent(&reports, nullptr);
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_EQ(reports[0].size(), 28u);
  EXPECT_EQ(reports[0][0], 0x80);
  EXPECT_EQ(Bytes().u32(90000).vec(), std::vector<uint8_t>(reports[0].begin() + 16, reports[0].begin() + 20));
  EXPECT_EQ(std::vector<uint8_t>(reports[0].begin() + 20, reports[0].end()),
            (std::vector<uint8_t>(8, 0)));  // taken before the RTP of the burst
  reports.clear();
  runner_.AdvanceBy(milliseconds(499));
  TakeSent(&reports, nullptr);
  EXPECT_TRUE(reports.empty());
  runner_.AdvanceBy(milliseconds(1));
  TakeSent(&reports, nullptr);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(FakeClock::now() - t0, milliseconds(500));
  // RTP timestamp carried forward by 0.5 s; counts of the packets sent so far
  // (two packets of 1449 bytes of payload, plus kick-starts of 1449 bytes).
  EXPECT_EQ(Bytes().u32(90000 + 45000).vec(),
            std::vector<uint8_t>(reports[0].begin() + 16, reports[0].begin() + 20));
  const uint32_t packets = (uint32_t{reports[0][20]} << 24) | (uint32_t{reports[0][21]} << 16) |
                           (uint32_t{reports[0][22]} << 8) | reports[0][23];
  const uint32_t octets = (uint32_t{reports[0][24]} << 24) | (uint32_t{reports[0][25]} << 16) |
                          (uint32_t{reports[0][26]} << 8) | reports[0][27];
  EXPECT_GE(packets, 2u);
  EXPECT_EQ(octets, packets * 1449u);
}

TEST_F(SenderImplTest, CancelInFlightDataReportsAllThenStaysQuiet) {
  EnqueueRange(0, 2);
  Deliver(Feedback(2));
  observer_.canceled.clear();
  EnqueueRange(3, 7);
  runner_.RunUntilIdle();
  sender_.CancelInFlightData();
  EXPECT_EQ(observer_.canceled, (std::vector<int64_t>{3, 4, 5, 6, 7}));
  EXPECT_EQ(sender_.checkpoint_frame_id(), FrameId(7));
  EXPECT_EQ(sender_.GetNumberOfFramesInFlight(), 0u);
  EXPECT_EQ(sender_.GetNextRtpSendTime(), SenderPacketRouter::kNever);
  env_.ClearSentPackets();
  runner_.AdvanceBy(milliseconds(100));  // no kick-start: nothing is left to send
  EXPECT_TRUE(TakeRtp().empty());
  EXPECT_EQ(Enqueue(8, 8, 10), EnqueueFrameResult::kOk);
}

TEST_F(SenderImplTest, FeedbackBeforeTheFirstFrameIsHarmless) {
  for (uint8_t checkpoint : {0x00, 0x05, 0xFE, 0xFF}) {
    Deliver(Concat({Feedback(checkpoint, {{1, 0, 0xFF}, {7, kWholeFramePacketId, 0}}, {0xFF, 0xFF}),
                    Pli(), ReceiverReport(0x1234, 5)}));
  }
  EXPECT_TRUE(observer_.canceled.empty());
  EXPECT_EQ(sender_.GetNextFrameId(), FrameId(0));
  EXPECT_EQ(sender_.GetCurrentRoundTripTime(), Clock::duration(0));
  EXPECT_EQ(Enqueue(0, 0, 10, true), EnqueueFrameResult::kOk);
}

TEST_F(SenderImplTest, MalformedDatagramChangesNothing) {
  EnqueueRange(0, 3);
  const int32_t before = router_.network_bandwidth_estimator().feedback_history().Sum();
  Deliver(Concat({Feedback(2), Bytes{0x80, 203, 0, 0}}));
  EXPECT_TRUE(observer_.canceled.empty());
  EXPECT_EQ(sender_.GetNumberOfFramesInFlight(), 4u);
  EXPECT_EQ(router_.network_bandwidth_estimator().feedback_history().Sum(), before);
}

TEST_F(SenderImplTest, DeathOnCallerContractViolations) {
  EXPECT_DEATH(Enqueue(1, 0, 10), "GetNextFrameId");
  ASSERT_EQ(Enqueue(0, 100, 10, true), EnqueueFrameResult::kOk);
  EXPECT_DEATH(Enqueue(1, 100, 10), "rtp_timestamp");
  EXPECT_DEATH(sender_.SetObserver(&observer_), "observer_");
}

}  // namespace
}  // namespace castkit::cast
