// Drives a SenderImpl on the fake clock, runner and environment with a
// script of frames, time steps and raw RTCP from the receiver. Whatever the
// receiver sends, no fatal check may fire.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "castkit/cast/streaming/impl/sender_impl.h"
#include "tests/castkit_testing/fake_clock.h"
#include "tests/castkit_testing/fake_environment.h"
#include "tests/castkit_testing/fake_task_runner.h"

namespace {

using namespace castkit;
using namespace castkit::cast;

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>((u8() << 8) | u8()); }
  std::vector<uint8_t> bytes(size_t n) {
    n = std::min(n, size_ - std::min(pos_, size_));
    std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

class NullObserver : public Sender::Observer {
 public:
  void OnFrameCanceled(FrameId) override {}
  void OnPictureLost() override {}
};

constexpr Ssrc kSenderSsrc = 60001;
constexpr Ssrc kReceiverSsrc = 60002;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  testing::FakeClock clock(Clock::time_point(std::chrono::seconds(1000)));
  testing::FakeTaskRunner runner(&clock);
  testing::FakeEnvironment env(&testing::FakeClock::now, runner);
  const IPEndpoint receiver{IPAddress(127, 0, 0, 1), 7000};
  env.set_remote_endpoint(receiver);
  SenderPacketRouter router(env, 25165824);
  std::array<uint8_t, 16> key{};
  std::array<uint8_t, 16> mask{};
  key.fill(1);
  mask.fill(2);
  NullObserver observer;
  std::optional<SenderImpl> sender;
  sender.emplace(env, router,
                 SessionConfig(kSenderSsrc, kReceiverSsrc, 90000, 1,
                               std::chrono::milliseconds(400), key, mask, true,
                               StreamType::kVideo, true),
                 96);
  sender->SetObserver(&observer);

  int64_t rtp = 0;
  std::deque<std::vector<uint8_t>> payloads;
  while (!in.empty()) {
    switch (in.u8() % 5) {
      case 0: {  // a frame: key flag, size in packets, playout delay change
        const uint8_t flags = in.u8();
        const size_t num_bytes = static_cast<size_t>(in.u16()) % 8000;
        rtp += 1 + in.u8() * 100;
        payloads.emplace_back(num_bytes, flags);
        const FrameId id = sender->GetNextFrameId();
        const bool key_frame = flags & 1;
        const int delay = (flags & 2) ? in.u8() * 4 : 0;
        sender->EnqueueFrame(MediaFrame(
            key_frame ? FrameDependency::kKeyFrame : FrameDependency::kDependent, id,
            key_frame ? id : std::max(FrameId::first(), id - 1), RtpTime(rtp),
            testing::FakeClock::now(), std::chrono::milliseconds(delay), payloads.back()));
        if (payloads.size() > 4) payloads.pop_front();
        break;
      }
      case 1:  // time passes; bursts run
        runner.AdvanceBy(std::chrono::microseconds(in.u16()) * 10);
        break;
      case 2: {  // a raw datagram from the receiver, stamped with our SSRCs
        std::vector<uint8_t> datagram = in.bytes(in.u8());
        env.DeliverPacket(receiver, std::move(datagram));
        break;
      }
      case 3: {  // Cast feedback with the right SSRCs and arbitrary content
        std::vector<uint8_t> body = in.bytes(in.u8() & 0x7C);
        static constexpr uint8_t kHeader[16] = {0x8F, 206, 0, 0, 0, 0, 0xEA, 0x62,
                                                0, 0, 0xEA, 0x61, 'C', 'A', 'S', 'T'};
        std::vector<uint8_t> d(16 + body.size());
        std::copy(std::begin(kHeader), std::end(kHeader), d.begin());
        std::copy(body.begin(), body.end(), d.begin() + 16);
        while (d.size() % 4) d.push_back(0);
        d[3] = static_cast<uint8_t>(d.size() / 4 - 1);
        env.DeliverPacket(receiver, std::move(d));
        break;
      }
      case 4: {  // a receiver report naming one of the last sender reports
        uint32_t lsr = 0;
        for (auto it = env.sent_packets().rbegin(); it != env.sent_packets().rend(); ++it) {
          if (it->bytes.size() >= 28 && it->bytes[1] == 200) {
            lsr = (uint32_t{it->bytes[10]} << 24) | (uint32_t{it->bytes[11]} << 16) |
                  (uint32_t{it->bytes[12]} << 8) | it->bytes[13];
            break;
          }
        }
        const uint16_t dlsr = in.u16();
        std::vector<uint8_t> d = {0x81, 201, 0, 7, 0, 0, 0xEA, 0x62, 0, 0, 0xEA, 0x61,
                                  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                  uint8_t(lsr >> 24), uint8_t(lsr >> 16), uint8_t(lsr >> 8),
                                  uint8_t(lsr), 0, 0, uint8_t(dlsr >> 8), uint8_t(dlsr)};
        env.DeliverPacket(receiver, std::move(d));
        break;
      }
    }
    env.ClearSentPackets();
  }
  runner.AdvanceBy(std::chrono::seconds(1));
  sender.reset();
  runner.DropAllTasks();
  return 0;
}
