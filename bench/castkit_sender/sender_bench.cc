// Costs of the sender's hot paths: frame encryption, packetization, the
// whole sender path (enqueue, encrypt, take every packet) and RTCP parsing.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "castkit/cast/streaming/impl/compound_rtcp_parser.h"
#include "castkit/cast/streaming/impl/frame_crypto.h"
#include "castkit/cast/streaming/impl/rtp_packetizer.h"
#include "castkit/cast/streaming/impl/sender_impl.h"
#include "tests/castkit_testing/fake_clock.h"
#include "tests/castkit_testing/fake_environment.h"
#include "tests/castkit_testing/fake_task_runner.h"

namespace castkit::cast {
namespace {

std::array<uint8_t, 16> Fill(uint8_t v) {
  std::array<uint8_t, 16> a;
  a.fill(v);
  return a;
}

void BM_EncryptFrame(benchmark::State& state) {
  const FrameCrypto crypto(Fill(1), Fill(2));
  const std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0x5A);
  int64_t id = 0;
  for (auto _ : state) {
    const MediaFrame frame(FrameDependency::kDependent, FrameId(id), FrameId(id), RtpTime(id),
                           Clock::time_point(), std::chrono::milliseconds(0), payload);
    EncryptedMediaFrame out = crypto.Encrypt(frame);
    benchmark::DoNotOptimize(out.payload_buffer.data());
    ++id;
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncryptFrame)->Arg(1449)->Arg(33 * 1000)->Arg(300 * 1000);

void BM_PacketizeFrame(benchmark::State& state) {
  RtpPacketizer packetizer(96, 12345, 1472);
  EncryptedMediaFrame frame;
  frame.frame_id = FrameId(1);
  frame.referenced_frame_id = FrameId(0);
  frame.payload_buffer.assign(33 * 1000, 0x11);
  frame.data = frame.payload_buffer;
  std::vector<uint8_t> buffer(1472);
  const int n = packetizer.ComputeNumberOfPackets(frame);
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) {
      benchmark::DoNotOptimize(packetizer.GeneratePacket(frame, static_cast<uint16_t>(i), buffer).data());
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacketizeFrame);

// The whole sender path for 33 KB frames: enqueue (encrypt), every packet
// taken by the router's bursts and "sent" on the fake environment, and the
// receiver's checkpoint releasing the frame.
void BM_SenderPath33KB(benchmark::State& state) {
  testing::FakeClock clock(Clock::time_point(std::chrono::seconds(1000)));
  testing::FakeTaskRunner runner(&clock);
  testing::FakeEnvironment env(&testing::FakeClock::now, runner);
  const IPEndpoint receiver{IPAddress(127, 0, 0, 1), 7000};
  env.set_remote_endpoint(receiver);
  SenderPacketRouter router(env, 25165824);
  SenderImpl sender(env, router,
                    SessionConfig(60001, 60002, 90000, 1, std::chrono::milliseconds(400),
                                  Fill(1), Fill(2), true, StreamType::kVideo, true),
                    96);
  const std::vector<uint8_t> payload(33 * 1000, 0x5A);
  int64_t rtp = 0;
  std::vector<uint8_t> feedback = {0x8F, 206, 0, 4, 0, 0, 0xEA, 0x62, 0, 0, 0xEA, 0x61,
                                   'C', 'A', 'S', 'T', 0, 0, 0x01, 0x90};
  for (auto _ : state) {
    const FrameId id = sender.GetNextFrameId();
    rtp += 3000;
    const MediaFrame frame(FrameDependency::kDependent, id, id, RtpTime(rtp),
                           testing::FakeClock::now(), std::chrono::milliseconds(0), payload);
    if (sender.EnqueueFrame(frame) != EnqueueFrameResult::kOk) {
      state.SkipWithError("frame refused");
      break;
    }
    runner.AdvanceBy(std::chrono::milliseconds(20));  // two bursts: 24 packets
    feedback[16] = static_cast<uint8_t>(id.value());
    env.DeliverPacket(receiver, feedback);
    env.ClearSentPackets();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SenderPath33KB);

void BM_ParseCompoundRtcp(benchmark::State& state) {
  struct NullClient : CompoundRtcpParser::Client {
  } client;
  const RtcpSession session(1, 2, Clock::time_point(std::chrono::seconds(100)));
  CompoundRtcpParser parser(session, client);
  // Receiver report + Cast feedback with two loss fields and a CST2 vector.
  const std::vector<uint8_t> datagram = {
      0x81, 201, 0, 7,   0, 0, 0, 2,    0, 0, 0, 1,   0, 0, 0, 3,   0, 0, 0x10, 0,
      0, 0, 0, 9,        0x12, 0x34, 0x56, 0x78,     0, 0, 0x40, 0,
      0x8F, 206, 0, 7,   0, 0, 0, 2,    0, 0, 0, 1,   'C', 'A', 'S', 'T',
      5, 2, 0x01, 0x90,  7, 0, 3, 0x05, 9, 0xFF, 0xFF, 0,
      'C', 'S', 'T', '2', 0, 2, 0x81, 0x03};
  for (auto _ : state) {
    benchmark::DoNotOptimize(parser.Parse(datagram, FrameId(300)));
  }
}
BENCHMARK(BM_ParseCompoundRtcp);

}  // namespace
}  // namespace castkit::cast
