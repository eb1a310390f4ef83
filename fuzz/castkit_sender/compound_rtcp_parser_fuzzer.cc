// Feeds arbitrary datagrams to the compound RTCP parser and checks what it
// promises: a false result dispatches nothing, acknowledged frames come in
// ascending order, and NACKs come in canonical order.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "castkit/cast/streaming/impl/compound_rtcp_parser.h"
#include "castkit/cast/streaming/impl/rtcp_session.h"

namespace castkit::cast {
namespace {

constexpr Ssrc kSenderSsrc = 0x00000001;
constexpr Ssrc kReceiverSsrc = 0x00000002;

#define FUZZ_ASSERT(cond) \
  do {                    \
    if (!(cond)) std::abort(); \
  } while (false)

class CheckingClient : public CompoundRtcpParser::Client {
 public:
  void OnReceiverReferenceTime(Clock::time_point) override { ++calls; }
  void OnReceiverReport(const RtcpReportBlock& b) override {
    ++calls;
    FUZZ_ASSERT(b.ssrc == kSenderSsrc);
  }
  void OnReceiverFrameLogs(std::vector<FrameLogMessage> m) override {
    ++calls;
    FUZZ_ASSERT(!m.empty());
  }
  void OnReceiverPictureLoss() override { ++calls; }
  void OnReceiverCheckpoint(FrameId id, std::chrono::milliseconds delay) override {
    ++calls;
    FUZZ_ASSERT(!id.is_null());
    FUZZ_ASSERT(id <= max_frame_id);
    FUZZ_ASSERT(delay.count() >= 0 && delay.count() <= 65535);
    checkpoint = id;
  }
  void OnReceiverAckedFrames(std::vector<FrameId> acks) override {
    ++calls;
    FUZZ_ASSERT(!acks.empty());
    for (size_t i = 1; i < acks.size(); ++i) FUZZ_ASSERT(acks[i - 1] < acks[i]);
    FUZZ_ASSERT(acks.front() >= checkpoint + 2);
  }
  void OnReceiverMissingPackets(std::vector<NackEntry> nacks) override {
    ++calls;
    FUZZ_ASSERT(!nacks.empty());
    for (size_t i = 0; i < nacks.size(); ++i) {
      FUZZ_ASSERT(nacks[i].frame_id > checkpoint && nacks[i].frame_id <= checkpoint + 256);
      if (i == 0) continue;
      const NackEntry& a = nacks[i - 1];
      const NackEntry& b = nacks[i];
      if (a.frame_id == b.frame_id) {
        FUZZ_ASSERT(a.packet_id != kWholeFramePacketId);
        FUZZ_ASSERT(b.packet_id != kWholeFramePacketId);
        FUZZ_ASSERT(a.packet_id < b.packet_id);
      } else {
        FUZZ_ASSERT(a.frame_id < b.frame_id);
      }
    }
  }

  int calls = 0;
  FrameId max_frame_id;
  FrameId checkpoint;
};

}  // namespace
}  // namespace castkit::cast

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace castkit::cast;
  if (size < 2) return 0;
  // The first two bytes choose the sender's newest frame id (-1 .. 65534).
  const int64_t max_id = static_cast<int64_t>((data[0] << 8) | data[1]) - 1;
  static const RtcpSession session(kSenderSsrc, kReceiverSsrc,
                                   castkit::Clock::time_point(std::chrono::seconds(100)));
  CheckingClient client;
  client.max_frame_id = FrameId(max_id);
  CompoundRtcpParser parser(session, client);
  const std::span<const uint8_t> datagram(data + 2, size - 2);
  // Parse twice: the second pass runs against the state the first left.
  for (int pass = 0; pass < 2; ++pass) {
    client.calls = 0;
    client.checkpoint = FrameId(INT64_MIN + 1);
    const bool ok = parser.Parse(datagram, FrameId(max_id));
    if (!ok) FUZZ_ASSERT(client.calls == 0);
  }
  return 0;
}
