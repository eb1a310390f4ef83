#include "castkit/cast/streaming/impl/rtp_packetizer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace castkit::cast {
namespace {

constexpr Ssrc kSsrc = 0xA1B2C3D4;
constexpr int kMaxPacketSize = 1472;

EncryptedMediaFrame MakeFrame(size_t size, FrameDependency dep, int64_t id, int64_t ref,
                              int64_t rtp, int delay_ms) {
  EncryptedMediaFrame f;
  f.dependency = dep;
  f.frame_id = FrameId(id);
  f.referenced_frame_id = FrameId(ref);
  f.rtp_timestamp = RtpTime(rtp);
  f.new_playout_delay = std::chrono::milliseconds(delay_ms);
  f.payload_buffer.resize(size);
  std::iota(f.payload_buffer.begin(), f.payload_buffer.end(), uint8_t{0});
  f.data = std::span<const uint8_t>(f.payload_buffer);
  return f;
}

TEST(RtpDefinesTest, PayloadAndPacketTypes) {
  for (int v = 0; v < 256; ++v) {
    const bool rtp = (v >= 96 && v <= 104) || v == 127;
    const bool rtcp = v == 200 || v == 201 || v == 202 || v == 204 || v == 206 || v == 207;
    EXPECT_EQ(IsRtpPayloadType(static_cast<uint8_t>(v)), rtp) << v;
    EXPECT_EQ(IsRtcpPacketType(static_cast<uint8_t>(v)), rtcp) << v;
  }
}

struct HeaderCase {
  const char* name;
  size_t frame_size;
  FrameDependency dependency;
  int64_t frame_id;
  int64_t referenced_id;
  int64_t rtp;
  int delay_ms;
  uint16_t packet_id;
  std::vector<uint8_t> expected_header;  // with the sequence number bytes zeroed
  size_t expected_size;
};

TEST(RtpPacketizerTest, HeadersAreByteExact) {
  const std::vector<HeaderCase> cases = {
      {"empty key frame, one packet with marker", 0, FrameDependency::kKeyFrame, 0, 0, 0, 0, 0,
       {0x80, 0xE0, 0, 0, 0, 0, 0, 0, 0xA1, 0xB2, 0xC3, 0xD4, 0xC0, 0x00, 0, 0, 0, 0, 0x00}, 19},
      {"empty frame with playout delay", 0, FrameDependency::kDependent, 1, 0, 3000, 400, 0,
       {0x80, 0xE0, 0, 0, 0, 0, 0x0B, 0xB8, 0xA1, 0xB2, 0xC3, 0xD4, 0x41, 0x01, 0, 0, 0, 0, 0x00,
        0x04, 0x02, 0x01, 0x90}, 23},
      {"first of two, delay extension", 2898, FrameDependency::kKeyFrame, 258, 258,
       (int64_t{1} << 32) + 5, 400, 0,
       {0x80, 0x60, 0, 0, 0, 0, 0, 5, 0xA1, 0xB2, 0xC3, 0xD4, 0xC1, 0x02, 0, 0, 0, 1, 0x02,
        0x04, 0x02, 0x01, 0x90}, 1472},
      {"last of two, no extension", 2898, FrameDependency::kKeyFrame, 258, 258,
       (int64_t{1} << 32) + 5, 400, 1,
       {0x80, 0xE0, 0, 0, 0, 0, 0, 5, 0xA1, 0xB2, 0xC3, 0xD4, 0xC0, 0x02, 0, 1, 0, 1, 0x02},
       19 + 1449},
      {"dependent frame, no delay", 2898, FrameDependency::kDependent, 7, 6, 90, 0, 0,
       {0x80, 0x60, 0, 0, 0, 0, 0, 90, 0xA1, 0xB2, 0xC3, 0xD4, 0x40, 0x07, 0, 0, 0, 1, 0x06},
       19 + 1449},
  };
  std::vector<uint8_t> buffer(kMaxPacketSize);
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    RtpPacketizer packetizer(96, kSsrc, kMaxPacketSize);
    const EncryptedMediaFrame frame =
        MakeFrame(c.frame_size, c.dependency, c.frame_id, c.referenced_id, c.rtp, c.delay_ms);
    const uint16_t seq = packetizer.next_sequence_number();
    const auto packet = packetizer.GeneratePacket(frame, c.packet_id, buffer);
    ASSERT_EQ(packet.size(), c.expected_size);
    std::vector<uint8_t> header(packet.begin(), packet.begin() + c.expected_header.size());
    EXPECT_EQ(header[2] * 256 + header[3], seq);
    header[2] = header[3] = 0;
    EXPECT_EQ(header, c.expected_header);
    // The payload is the frame's slice at packet id x 1449.
    const size_t offset = size_t{c.packet_id} * 1449;
    EXPECT_TRUE(std::equal(packet.begin() + c.expected_header.size(), packet.end(),
                           frame.data.begin() + offset));
  }
}

TEST(RtpPacketizerTest, RetransmissionsTakeNewSequenceNumbersAndWrap) {
  RtpPacketizer packetizer(96, kSsrc, kMaxPacketSize);
  const EncryptedMediaFrame frame = MakeFrame(10, FrameDependency::kKeyFrame, 0, 0, 0, 400);
  std::vector<uint8_t> buffer(kMaxPacketSize);
  uint16_t expected = packetizer.next_sequence_number();
  for (int i = 0; i < 70000; ++i) {
    const auto packet = packetizer.GeneratePacket(frame, 0, buffer);
    ASSERT_EQ(packet[2] * 256 + packet[3], expected);
    ASSERT_EQ(packet.size(), 23u + 10u);  // the extension is repeated in packet 0
    ++expected;
  }
}

TEST(RtpPacketizerTest, NumberOfPackets) {
  RtpPacketizer packetizer(100, kSsrc, kMaxPacketSize);
  EXPECT_EQ(packetizer.ComputeNumberOfPackets(MakeFrame(0, {}, 0, 0, 0, 0)), 1);
  EXPECT_EQ(packetizer.ComputeNumberOfPackets(MakeFrame(1449, {}, 0, 0, 0, 0)), 1);
  EXPECT_EQ(packetizer.ComputeNumberOfPackets(MakeFrame(1450, {}, 0, 0, 0, 0)), 2);
  EXPECT_EQ(packetizer.ComputeNumberOfPackets(MakeFrame(65534 * 1449, {}, 0, 0, 0, 0)), 65534);
  EXPECT_EQ(packetizer.ComputeNumberOfPackets(MakeFrame(65534 * 1449 + 1, {}, 0, 0, 0, 0)), -1);
}

TEST(RtpPacketizerDeathTest, ContractViolationsEndTheProcess) {
  EXPECT_DEATH(RtpPacketizer(95, kSsrc, kMaxPacketSize), "IsRtpPayloadType");
  EXPECT_DEATH(RtpPacketizer(96, kSsrc, 23), "kMaxRtpHeaderSize");
  RtpPacketizer packetizer(96, kSsrc, kMaxPacketSize);
  std::vector<uint8_t> buffer(kMaxPacketSize);
  const EncryptedMediaFrame frame = MakeFrame(10, {}, 0, 0, 0, 70000);
  EXPECT_DEATH(packetizer.GeneratePacket(frame, 0, buffer), "65535");
  EXPECT_DEATH(packetizer.GeneratePacket(frame, 1, buffer), "num_packets");
  std::vector<uint8_t> small(kMaxPacketSize - 1);
  EXPECT_DEATH(packetizer.GeneratePacket(frame, 0, small), "max_packet_size_");
}

}  // namespace
}  // namespace castkit::cast
