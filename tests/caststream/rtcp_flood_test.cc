// A hostile receiver floods the sender's socket from its own address while
// frames stream: whatever it sends, the sender's queue stays short (a
// session message is still handled promptly), its memory stays put, frames
// still get through, destroy returns promptly, and once the flood ends the
// session recovers. The limits
// are generous: without the bound on reads in flight, two seconds of such a
// flood queue hundreds of thousands of datagrams (hundreds of MB, tens of
// seconds to destroy).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "caststream/caststream.h"
#include "tests/caststream/flat_interface_harness.h"
#include "tests/peers/cast_streaming_receiver/rtcp_flooder.h"
#include "tests/peers/cast_streaming_receiver/streaming_receiver.h"

namespace {

using cast_test_peer::HostileRtcp;
using cast_test_peer::RtcpFlooder;
using cast_test_peer::TestStreamingReceiver;
using namespace caststream_test;
using Steady = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' own bookkeeping (quarantine, shadow memory) moves the
// resident set on its own.
constexpr bool kResidentSetIsMeaningful = false;
#else
constexpr bool kResidentSetIsMeaningful = true;
#endif

int64_t ResidentBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.substr(6).c_str()) * 1024;
  }
  return -1;
}

struct FloodCase {
  const char* name;
  // The datagram, from the receiver's SSRCs and its latest checkpoint byte.
  std::vector<uint8_t> (*datagram)(uint32_t rx, uint32_t tx, uint8_t checkpoint);
};

const FloodCase kFloods[] = {
    {"ordinary feedback, far too often",
     [](uint32_t rx, uint32_t tx, uint8_t c) { return HostileRtcp::Ordinary(rx, tx, c); }},
    {"NACKs of every packet of 255 frames",
     [](uint32_t rx, uint32_t tx, uint8_t c) { return HostileRtcp::NackEverything(rx, tx, c); }},
    {"unknown datagrams (each one a log line)",
     [](uint32_t, uint32_t, uint8_t) { return HostileRtcp::Junk(1400); }},
    {"unknown datagrams of 60000 bytes",
     [](uint32_t, uint32_t, uint8_t) { return HostileRtcp::Junk(60000); }},
};

constexpr auto kFloodTime = std::chrono::seconds(2);
constexpr auto kMessageLimit = std::chrono::seconds(2);
constexpr auto kDestroyLimit = std::chrono::seconds(3);
constexpr int64_t kGrowthLimit = 64 << 20;

TEST(RtcpFloodTest, AFloodingReceiverCostsLittleAndEndsNothing) {
  for (const FloodCase& c : kFloods) {
    SCOPED_TRACE(c.name);
    TestStreamingReceiver receiver;
    CallbackLog log;
    CastStreamSender* sender = Create(&log);
    ASSERT_NE(sender, nullptr);
    std::string why;
    ASSERT_TRUE(NegotiateWith(sender, &log, &receiver, &why)) << why;

    // Frames at 30 fps, a key frame whenever the sender wants one.
    std::atomic<bool> pumping{true};
    std::thread pump([&] {
      const std::vector<uint8_t> bytes = FrameBytes(20000, 3);
      for (int i = 0; pumping.load(); ++i) {
        const bool key = i == 0 || vorlacast_caststream_sender_needs_keyframe(sender) == 1;
        vorlacast_caststream_sender_enqueue_frame(sender, bytes.data(), bytes.size(), key,
                                                  1000000 + static_cast<uint64_t>(i) * 33333);
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
      }
    });
    ASSERT_TRUE(receiver.WaitForFrames(3, 5s));
    ASSERT_TRUE(receiver.sender_address().has_value());
    const uint8_t checkpoint = static_cast<uint8_t>(receiver.frames().back().frame_id);

    const int64_t rss_before = ResidentBytes();
    int64_t rss_peak = rss_before;
    const size_t frames_before_flood = receiver.frames().size();
    size_t frames_during_flood = 0;
    Steady::duration slowest_message{};
    {
      RtcpFlooder flood(
          receiver.DuplicateSocket(), *receiver.sender_address(),
          {c.datagram(receiver.receiver_ssrc(), receiver.sender_ssrc(), checkpoint)}, 0);
      const auto start = Steady::now();
      while (Steady::now() - start < kFloodTime) {
        size_t errors_before;
        {
          std::lock_guard<std::mutex> lock(log.mutex);
          errors_before = log.errors.size();
        }
        const auto sent = Steady::now();
        Deliver(sender, "[1]");  // malformed: its error callback says it was handled
        log.WaitFor([&](CallbackLog& l) { return l.errors.size() > errors_before; }, 60s);
        slowest_message = std::max(slowest_message, Steady::now() - sent);
        rss_peak = std::max(rss_peak, ResidentBytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      EXPECT_GT(flood.sent(), 1000u);
      frames_during_flood = receiver.frames().size() - frames_before_flood;
    }
    EXPECT_LT(slowest_message, kMessageLimit);
    // Now and then the receiver's own feedback gets through: the media does
    // not stall for the whole flood.
    EXPECT_GT(frames_during_flood, 0u);
    if (kResidentSetIsMeaningful) {
      EXPECT_LT(rss_peak - rss_before, kGrowthLimit);
    }

    // The flood is over: the session recovers and a key frame arrives.
    const size_t before = receiver.frames().size();
    EXPECT_TRUE(receiver.WaitForFrames(before + 1, 10s));

    // Destroyed while a flood runs, the sender goes at once: nothing of the
    // flood waits in its queue.
    pumping.store(false);
    pump.join();
    RtcpFlooder flood(receiver.DuplicateSocket(), *receiver.sender_address(),
                      {c.datagram(receiver.receiver_ssrc(), receiver.sender_ssrc(), checkpoint)},
                      0);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto destroy_start = Steady::now();
    vorlacast_caststream_sender_destroy(sender);
    EXPECT_LT(Steady::now() - destroy_start, kDestroyLimit);
  }
}

}  // namespace
