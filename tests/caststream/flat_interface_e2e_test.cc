// The flat streaming-sender interface end to end, against the independent
// test receiver over loopback UDP: negotiation, every frame intact after
// decryption, retransmission after a NACK, key-frame requests, the
// bandwidth value, hostile input, and teardown while RTCP flows.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <algorithm>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "caststream/caststream.h"
#include "tests/caststream/flat_interface_harness.h"
#include "tests/peers/cast_streaming_receiver/streaming_receiver.h"

namespace {

using cast_test_peer::LossyUdpRelay;
using cast_test_peer::ReceiverOptions;
using cast_test_peer::TestStreamingReceiver;
using namespace std::chrono_literals;
using namespace caststream_test;

// One sender negotiated with one receiver (optionally behind a relay).
class FlatInterfaceTest : public ::testing::Test {
 protected:
  void Negotiate(ReceiverOptions options = {}, bool with_relay = false) {
    receiver_ = std::make_unique<TestStreamingReceiver>(options);
    if (with_relay) {
      // The relay forwards to the receiver, and the ANSWER names the relay.
      relay_ = std::make_unique<LossyUdpRelay>(receiver_->port());
      receiver_->set_advertised_port(relay_->port());
    }
    sender_ = Create(&log_);
    ASSERT_NE(sender_, nullptr);
    EXPECT_EQ(vorlacast_caststream_sender_needs_keyframe(sender_), 1);
    EXPECT_EQ(vorlacast_caststream_sender_bandwidth(sender_), 2000000);
    uint8_t byte = 1;
    EXPECT_EQ(vorlacast_caststream_sender_enqueue_frame(sender_, &byte, 1, 1, 0), -1);
    vorlacast_caststream_sender_negotiate(sender_);
    ASSERT_TRUE(log_.WaitFor([](CallbackLog& l) { return !l.messages.empty(); }));
    std::string offer;
    {
      std::lock_guard<std::mutex> lock(log_.mutex);
      offer = log_.messages.front();
      EXPECT_EQ(log_.destinations.front(), kReceiverId);
    }
    const auto answer = receiver_->AnswerOffer(offer);
    ASSERT_TRUE(answer.has_value()) << offer;
    Deliver(sender_, *answer);
    ASSERT_TRUE(log_.WaitFor([](CallbackLog& l) { return l.negotiated == 1; }));
  }

  void TearDown() override {
    vorlacast_caststream_sender_destroy(sender_);
    sender_ = nullptr;
  }

  // Enqueues |count| frames at 30 fps real time; the first is a key frame.
  void SendFrames(int count, size_t key_size = 30000, size_t delta_size = 4000) {
    for (int i = 0; i < count; ++i) {
      // Like the daemon's frame pump: a key frame whenever the sender wants one.
      const bool key = (i == 0) || vorlacast_caststream_sender_needs_keyframe(sender_) == 1;
      const uint64_t capture_us = next_capture_us_;
      next_capture_us_ += 33333;
      const uint32_t rtp = static_cast<uint32_t>((capture_us - first_capture_us_) * 90000 / 1000000.0 + 0.5);
      auto bytes = FrameBytes(key ? key_size : delta_size, static_cast<uint32_t>(capture_us));
      ASSERT_EQ(vorlacast_caststream_sender_enqueue_frame(sender_, bytes.data(), bytes.size(),
                                                          key ? 1 : 0, capture_us),
                0);
      sent_[rtp] = std::move(bytes);
      std::this_thread::sleep_for(33ms);
    }
  }

  // Every frame the receiver got is bit for bit one that was enqueued, and
  // no accepted frame is missing: ids are given only to accepted frames, so
  // the received ids must run without a gap. A slow machine (sanitizers)
  // may see frames refused for too much media in flight, which is why only
  // most of |wanted| frames must arrive.
  void ExpectFramesIntact(size_t wanted) {
    const size_t at_least = wanted - wanted / 3;
    ASSERT_TRUE(receiver_->WaitForFrames(at_least, 5s))
        << "got " << receiver_->frames().size() << " of " << at_least;
    std::this_thread::sleep_for(100ms);
    auto frames = receiver_->frames();
    std::sort(frames.begin(), frames.end(),
              [](const auto& a, const auto& b) { return a.frame_id < b.frame_id; });
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].frame_id, static_cast<int64_t>(i)) << "an accepted frame is missing";
    }
    for (const auto& frame : frames) {
      auto it = sent_.find(frame.rtp_timestamp);
      ASSERT_NE(it, sent_.end()) << "frame " << frame.frame_id;
      EXPECT_TRUE(frame.data == it->second) << "frame " << frame.frame_id << " differs";
    }
  }

  CallbackLog log_;
  std::unique_ptr<TestStreamingReceiver> receiver_;
  std::unique_ptr<LossyUdpRelay> relay_;
  CastStreamSender* sender_ = nullptr;
  const uint64_t first_capture_us_ = 5000000;
  uint64_t next_capture_us_ = 5000000;
  std::map<uint32_t, std::vector<uint8_t>> sent_;
};

TEST_F(FlatInterfaceTest, EveryFrameArrivesIntact) {
  Negotiate();
  SendFrames(45);
  ExpectFramesIntact(45);
  const auto frames = receiver_->frames();
  EXPECT_TRUE(frames.front().key_frame);
  EXPECT_EQ(frames.front().rtp_timestamp, 0u);
  for (const auto& frame : frames) {
    EXPECT_EQ(frame.referenced_frame_id, frame.key_frame || frame.frame_id == 0
                                             ? frame.frame_id
                                             : frame.frame_id - 1);
  }
  EXPECT_GT(receiver_->sender_reports(), 0u);
  // Acknowledged traffic gives the sender a bandwidth estimate of its own.
  EXPECT_TRUE(PollUntil([&] { return vorlacast_caststream_sender_bandwidth(sender_) != 2000000; }))
      << vorlacast_caststream_sender_bandwidth(sender_);
  EXPECT_GT(vorlacast_caststream_sender_bandwidth(sender_), 0);
  std::lock_guard<std::mutex> lock(log_.mutex);
  EXPECT_TRUE(log_.errors.empty()) << log_.errors.front();
}

TEST_F(FlatInterfaceTest, LostPacketsAreSentAgainAfterANack) {
  Negotiate({}, /*with_relay=*/true);
  relay_->DropFirst(0, 3);  // inside the key frame
  relay_->DropFirst(4, 0);
  relay_->DropFirst(7, 2);
  SendFrames(12, 30000, 4000);
  ExpectFramesIntact(12);
  EXPECT_EQ(relay_->dropped(), 3u);
  // They came again. Packets 3 of frame 0 and 0 of frame 4 are not the last
  // of their frames, so only a NACK brings them back (frame 7's packet 2 may
  // be its last, which the sender also resends unasked when no ACK comes).
  EXPECT_GE(receiver_->nacked_packets(), 2u);
  EXPECT_GE(relay_->resent_after_drop(), 3u);
}

TEST_F(FlatInterfaceTest, PictureLossAsksForAKeyFrame) {
  Negotiate();
  SendFrames(5);
  ExpectFramesIntact(5);
  ASSERT_TRUE(PollUntil([&] { return vorlacast_caststream_sender_needs_keyframe(sender_) == 0; }));
  receiver_->RequestPictureLoss();
  EXPECT_TRUE(log_.WaitFor([](CallbackLog& l) { return l.picture_lost >= 1; }));
  EXPECT_TRUE(PollUntil([&] { return vorlacast_caststream_sender_needs_keyframe(sender_) == 1; }));
  SendFrames(1);  // a key frame
  EXPECT_TRUE(PollUntil([&] { return vorlacast_caststream_sender_needs_keyframe(sender_) == 0; }));
}

TEST_F(FlatInterfaceTest, RefusedFrameAsksForAKeyFrameAndDropsDependents) {
  Negotiate();
  SendFrames(3);
  ExpectFramesIntact(3);
  ASSERT_TRUE(PollUntil([&] { return vorlacast_caststream_sender_needs_keyframe(sender_) == 0; }));
  // A capture time that does not rise, then an empty frame: both dropped.
  std::vector<uint8_t> bytes = FrameBytes(100, 1);
  EXPECT_EQ(vorlacast_caststream_sender_enqueue_frame(sender_, bytes.data(), bytes.size(), 0,
                                                      first_capture_us_),
            0);
  EXPECT_EQ(vorlacast_caststream_sender_enqueue_frame(sender_, nullptr, 0, 1, next_capture_us_), 0);
  EXPECT_TRUE(PollUntil([&] { return vorlacast_caststream_sender_needs_keyframe(sender_) == 1; }));
  // A delta frame after the drop is held back; the next key frame resumes.
  const size_t before = receiver_->frames().size();
  bytes = FrameBytes(100, 2);
  vorlacast_caststream_sender_enqueue_frame(sender_, bytes.data(), bytes.size(), 0,
                                            next_capture_us_ += 33333);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(receiver_->frames().size(), before);
  SendFrames(1);
  ExpectFramesIntact(before + 1);
  EXPECT_TRUE(receiver_->frames().back().key_frame);
  EXPECT_TRUE(PollUntil([&] { return vorlacast_caststream_sender_needs_keyframe(sender_) == 0; }));
}

TEST_F(FlatInterfaceTest, TooMuchMediaInFlightIsRefusedNotLost) {
  ReceiverOptions options;
  options.send_feedback = false;  // nothing is ever acknowledged
  Negotiate(options);
  SendFrames(6);
  // Without feedback the sender holds at most 66 ms of media: the rest is
  // refused, and the handle then wants a key frame.
  EXPECT_TRUE(PollUntil([&] { return vorlacast_caststream_sender_needs_keyframe(sender_) == 1; }));
  EXPECT_LT(receiver_->frames().size(), 6u);
}

TEST_F(FlatInterfaceTest, HostileInputEndsNothing) {
  Negotiate();
  SendFrames(3);
  ExpectFramesIntact(3);
  const uint32_t rx = receiver_->receiver_ssrc(), tx = receiver_->sender_ssrc();
  // Session messages: deep nesting, not an object, a late ANSWER, a stranger.
  Deliver(sender_, std::string(100000, '['));
  Deliver(sender_, "[1,2,3]");
  Deliver(sender_, R"({"type":"ANSWER","result":"ok","seqNum":1,"answer":{"udpPort":1,"sendIndexes":[0],"ssrcs":[1]}})");
  Deliver(sender_, "{}", "intruder");
  ASSERT_TRUE(log_.WaitFor([](CallbackLog& l) { return l.errors.size() >= 2; }));
  // RTCP: checkpoints far behind and far ahead, absurd reference times,
  // truncated and oversized lengths, NACKs of frames never sent.
  using R = TestStreamingReceiver;
  const std::vector<std::vector<uint8_t>> hostile = {
      R::BuildCastFeedback(rx, tx, 0x80, 400, {}, {}),
      R::BuildCastFeedback(rx, tx, 0xff, 0, {{0x7f, 0xff, 0xff, 0xff}}, {0xff, 0xff}),
      R::BuildCastFeedback(rx, tx, 2, 400, {{3, 0xff, 0xfe, 0xff}, {200, 0, 0, 0}}, {0xff}),
      R::BuildExtendedReport(rx, 0),
      R::BuildExtendedReport(rx, ~uint64_t{0}),
      {0x8f, 206, 0xff, 0xff},
      {0x81, 201, 0x00, 0x07, 0, 0, 0, 1},
      {0x80, 0x60, 0x00},
      std::vector<uint8_t>(1400, 0x80),
  };
  for (const auto& datagram : hostile) {
    receiver_->SendRaw(datagram);
  }
  std::this_thread::sleep_for(100ms);
  // The session goes on: more frames arrive intact.
  const size_t before = receiver_->frames().size();
  SendFrames(1);
  ExpectFramesIntact(before + 1);
}

TEST(FlatInterfaceCreateTest, RefusedArgumentsStartNothing) {
  CallbackLog log;
  const std::vector<std::string> bad_addresses = {"", "not an ip", "0.0.0.0", "::", "224.0.0.251",
                                                  "255.255.255.255", "ff02::1", "127.0.0.1 "};
  for (const std::string& ip : bad_addresses) {
    EXPECT_EQ(Create(&log, ip), nullptr) << ip;
  }
  EXPECT_EQ(Create(&log, "127.0.0.1", -1, 1), nullptr);
  EXPECT_EQ(Create(&log, "127.0.0.1", 30, 0), nullptr);
  vorlacast_caststream_sender_destroy(nullptr);

  CastStreamSender* first = Create(&log);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Create(&log), nullptr);  // one sender at a time
  vorlacast_caststream_sender_destroy(first);
  CastStreamSender* again = Create(&log, "::1");
  ASSERT_NE(again, nullptr);
  vorlacast_caststream_sender_destroy(again);
  EXPECT_TRUE(log.messages.empty());
  EXPECT_TRUE(log.errors.empty());
}

// A refused ANSWER ends the negotiation. A caller that set the refusal
// callback hears of it there, not as one more error of the session; one that
// did not gets it through the error callback.
TEST(FlatInterfaceNegotiationTest, AnswerNamingOurOwnSsrcIsRefused) {
  const std::string refusal = "Derived an invalid SessionConfig from the ANSWER";
  for (const bool refusal_callback : {true, false}) {
    SCOPED_TRACE(refusal_callback ? "with the refusal callback" : "without the refusal callback");
    CallbackLog log;
    TestStreamingReceiver receiver;
    const std::string ip = "127.0.0.1";
    CastStreamSender* sender = vorlacast_caststream_sender_create(
        ip.data(), ip.size(), "sender-0", 8, kReceiverId, sizeof(kReceiverId) - 1, 1920, 1080,
        8000000, 30, 1, &log, &CallbackLog::OnSend, &CallbackLog::OnNegotiated,
        &CallbackLog::OnError, &CallbackLog::OnPictureLost);
    ASSERT_NE(sender, nullptr);
    if (refusal_callback) {
      vorlacast_caststream_sender_set_negotiation_failed_fn(sender,
                                                            &CallbackLog::OnNegotiationFailed);
    }
    vorlacast_caststream_sender_negotiate(sender);
    ASSERT_TRUE(log.WaitFor([](CallbackLog& l) { return !l.messages.empty(); }));
    std::string offer;
    {
      std::lock_guard<std::mutex> lock(log.mutex);
      offer = log.messages.front();
    }
    ASSERT_TRUE(receiver.AnswerOffer(offer).has_value());
    ReceiverOptions options;
    options.answer_ssrc = receiver.sender_ssrc();
    TestStreamingReceiver echoing(options);
    Deliver(sender, echoing.AnswerOffer(offer).value());
    ASSERT_TRUE(log.WaitFor(
        [](CallbackLog& l) { return !l.rejections.empty() || !l.errors.empty(); }));
    {
      std::lock_guard<std::mutex> lock(log.mutex);
      EXPECT_EQ(refusal_callback ? log.rejections : log.errors, std::vector<std::string>{refusal});
      EXPECT_TRUE((refusal_callback ? log.errors : log.rejections).empty());
      EXPECT_EQ(log.negotiated, 0);
    }
    uint8_t byte = 0;
    EXPECT_EQ(vorlacast_caststream_sender_enqueue_frame(sender, &byte, 1, 1, 1), -1);
    vorlacast_caststream_sender_destroy(sender);
  }
}

// Destroying the sender while the receiver keeps RTCP coming, repeatedly.
TEST(FlatInterfaceTeardownTest, DestroyWhileRtcpFlows) {
  for (int round = 0; round < 3; ++round) {
    CallbackLog log;
    ReceiverOptions options;
    options.rtcp_interval = 1ms;
    TestStreamingReceiver receiver(options);
    CastStreamSender* sender = Create(&log);
    ASSERT_NE(sender, nullptr);
    vorlacast_caststream_sender_negotiate(sender);
    ASSERT_TRUE(log.WaitFor([](CallbackLog& l) { return !l.messages.empty(); }));
    std::string offer;
    {
      std::lock_guard<std::mutex> lock(log.mutex);
      offer = log.messages.front();
    }
    Deliver(sender, receiver.AnswerOffer(offer).value());
    ASSERT_TRUE(log.WaitFor([](CallbackLog& l) { return l.negotiated == 1; }));
    for (int i = 0; i < 5; ++i) {
      auto bytes = FrameBytes(20000, i);
      vorlacast_caststream_sender_enqueue_frame(sender, bytes.data(), bytes.size(), i == 0,
                                                1000000 + i * 33333);
      Deliver(sender, "{}");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * round));
    vorlacast_caststream_sender_destroy(sender);
  }
}

}  // namespace
